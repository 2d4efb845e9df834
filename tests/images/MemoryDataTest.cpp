/*
 * Checks how MemoryData builds a memory image from parsed HEX records. Text goes through a real
 * HexParser into the image, and the tests then look at its chunks, read ranges back, or compare
 * the declared start address, identity and log. Tables cover chunk layout, reads over gaps,
 * declared values and bytes given more than once; a randomized test compares the image with a
 * plain map of bytes. load() is for records that must be accepted, while the tests of repeated
 * bytes run the parser themselves because some of their texts must be refused.
 */
#include "images/HexParser.h"
#include "images/MemoryData.h"
#include "harness/HexText.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace hextest;
using testsupport::LogCapture;

namespace {

// Adds the closing end-of-file record itself, so cases list only what comes before it. A failed
// parse is reported but does not stop the test, and the image is returned as far as it was filled.
// log may be null when the messages do not matter.
std::shared_ptr<MemoryData> load(const std::vector<std::string>& records, std::string* log = nullptr)
{
    LogCapture capture;
    HexParser parser;
    auto image = std::make_shared<MemoryData>();
    parser.addReceiver(image);
    std::string text;
    for (const auto& r : records)
        text += r + "\r\n";
    text += eofRecord;
    std::istringstream in(text);
    EXPECT_TRUE(parser.parse(in));
    if (log)
        *log = capture.str();
    return image;
}

std::vector<uint8_t> readBack(const MemoryData& image, uint32_t address, uint32_t length)
{
    // The filler differs from the 0xFF of a gap, so a byte that read() leaves untouched shows up
    // as 0x5A and cannot pass for an erased one.
    std::vector<uint8_t> out(length, 0x5A);
    EXPECT_TRUE(image.read(address, length, out.data()));
    return out;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What read() gives for addresses without data.
std::vector<uint8_t> erased(size_t n)
{
    return std::vector<uint8_t>(n, 0xFF);
}

}  // namespace

// ---- chunk layout ----

struct LayoutCase {
    const char* name;
    std::vector<std::string> records;
    // In order of address, not of the records, because that is how the image lists its chunks.
    std::vector<std::pair<uint32_t, size_t>> chunks;  // start, size
};

class ChunkLayout : public ::testing::TestWithParam<LayoutCase> {};

// Compares only where the chunks lie and how long they are; the tests that read back check the
// values.
TEST_P(ChunkLayout, FollowsAppendAndReplaceRules)
{
    const auto image = load(GetParam().records);
    std::vector<std::pair<uint32_t, size_t>> chunks;
    for (const auto& [start, bytes] : image->chunks())
        chunks.emplace_back(start, bytes.size());
    EXPECT_EQ(chunks, GetParam().chunks);
}

// A record that starts at a chunk's end extends it, but two chunks that come to touch stay apart:
// 0x1000 grows to 0x1040, where the next begins. Bytes already held are not stored again. In
// RepeatedBytesFillOnlyTheGap the record at 0x100 brings 8 bytes, of which 0x104 to 0x107 are
// known, so a chunk of 4 is made; the record at 0x108 then extends the chunk at 0x104 to 6. In the
// last case the upper chunk ends at 2^32, which is 0 in 32 bits, yet it must not be mixed up with
// the byte at 0.
INSTANTIATE_TEST_SUITE_P(
    Records, ChunkLayout,
    ::testing::Values(
        LayoutCase{"AdjacentFormOneChunk", {record(0, 0x1000, sequence(0x20)), record(0, 0x1020, sequence(0x20))}, {{0x1000, 0x40}}},
        LayoutCase{"OutOfOrderNotJoined",
                   {record(0, 0x1000, sequence(0x20)), record(0, 0x1040, sequence(0x20)), record(0, 0x1020, sequence(0x20))},
                   {{0x1000, 0x40}, {0x1040, 0x20}}},
        LayoutCase{"SameBytesAtChunkStartMerged", {record(0, 0x10, sequence(8)), record(0, 0x10, sequence(3))}, {{0x10, 8}}},
        LayoutCase{"LinearAddressUpperHalf", {record(4, 0, {0x00, 0x10}), record(0, 0x0010, sequence(2))}, {{0x00100010, 2}}},
        LayoutCase{"SegmentDoesNotMoveData", {record(2, 0, {0x10, 0x00}), record(0, 0x0010, sequence(2))}, {{0x0010, 2}}},
        LayoutCase{"EmptyRecordCarriesNoData", {record(0, 0x40, {})}, {}},
        LayoutCase{"EmptyRecordAtChunkEndAddsNothing", {record(0, 0x40, sequence(4)), record(0, 0x44, {})}, {{0x40, 4}}},
        LayoutCase{"DataAfterEndOfFileStored", {record(0, 0, sequence(2)), eofRecord, record(0, 0x100, sequence(2))},
                   {{0, 2}, {0x100, 2}}},
        LayoutCase{"EmptyRecordChangesNothing", {record(0, 0x40, sequence(4)), record(0, 0x40, {})}, {{0x40, 4}}},
        LayoutCase{"RepeatedBytesFillOnlyTheGap",
                   {record(0, 0x104, sequence(4, 4)), record(0, 0x100, sequence(8)), record(0, 0x108, sequence(2, 8))},
                   {{0x100, 4}, {0x104, 6}}},
        LayoutCase{"RepeatedByteInsideChunkMerged",
                   {record(0, 0x10, sequence(4)), record(0, 0x14, sequence(4)), record(0, 0x14, sequence(1))},
                   {{0x10, 8}}},
        LayoutCase{"RecordAcrossGapExtendsTheChunkBelow",
                   {record(0, 0x10, sequence(4, 0x10)), record(0, 0x18, sequence(4, 0x18)), record(0, 0x12, sequence(8, 0x12))},
                   {{0x10, 8}, {0x18, 4}}},
        LayoutCase{"ChunkEndAtTopOfAddressSpace",
                   {record(4, 0, {0xFF, 0xFF}), record(0, 0xFFF0, sequence(0x10)), record(4, 0, {0, 0}), record(0, 0, sequence(1))},
                   {{0, 1}, {0xFFFFFFF0, 0x10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reading back ----

struct ReadCase {
    const char* name;
    std::vector<std::string> records;
    uint32_t address;
    uint32_t length;
    // Must be as long as length, with 0xFF wherever no record gave a byte.
    std::vector<uint8_t> expected;
};

class ImageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ImageRead, ReturnsBytesAndErasedGaps)
{
    const auto image = load(GetParam().records);
    EXPECT_EQ(readBack(*image, GetParam().address, GetParam().length), GetParam().expected);
}

// A read may start and end outside the data: 4 bytes from 0xFE give two erased ones, then 1 and 2.
// In LongChunkFarBelowCoversTheAddress the repeats at 0x110 and 0x130 make no chunks of their own,
// so the bytes at 0x134 must be found in the chunk that starts at 0x100. In
// NestedRepeatThenLongerOverlap the record at 0x105 repeats three bytes and adds five, up to
// 0x10C; the 14th byte read is a gap.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ImageRead,
    ::testing::Values(
        ReadCase{"AcrossOutOfOrderChunks",
                 {record(0, 0x1000, sequence(0x20, 0)), record(0, 0x1040, sequence(0x20, 0x40)), record(0, 0x1020, sequence(0x20, 0x20))},
                 0x1000, 0x60, sequence(0x60, 0)},
        ReadCase{"BeforeFirstChunk", {record(0, 0x100, {1, 2})}, 0xFE, 4, {0xFF, 0xFF, 1, 2}},
        ReadCase{"GapBetweenChunks", {record(0, 0x100, {1}), record(0, 0x104, {2})}, 0x100, 5, {1, 0xFF, 0xFF, 0xFF, 2}},
        ReadCase{"PastLastChunk", {record(0, 0x100, {1})}, 0x100, 3, {1, 0xFF, 0xFF}},
        ReadCase{"EmptyImage", {}, 0, 4, erased(4)},
        ReadCase{"OverlapWithSameValuesMerged",
                 {record(0, 0x100, {1, 2, 3, 4}), record(0, 0x102, {3, 4, 9, 9})},
                 0x100, 6, {1, 2, 3, 4, 9, 9}},
        ReadCase{"NestedRepeatThenLongerOverlap",
                 {record(0, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}), record(0, 0x102, {3, 4}),
                  record(0, 0x105, {6, 7, 8, 23, 24, 25, 26, 27})},
                 0x100, 0x0E, {1, 2, 3, 4, 5, 6, 7, 8, 23, 24, 25, 26, 27, 0xFF}},
        ReadCase{"ZeroLength", {record(0, 0, {1})}, 0, 0, {}},
        ReadCase{"EmptyChunkInsideChunk", {record(0, 0x100, sequence(8, 1)), record(0, 0x104, {})}, 0x105, 4,
                 {6, 7, 8, 0xFF}},
        ReadCase{"LongChunkFarBelowCoversTheAddress",
                 {record(0, 0x100, sequence(0x20, 0)), record(0, 0x120, sequence(0x20, 0x20)), record(0, 0x110, {0x10}),
                  record(0, 0x130, {0x30})},
                 0x134, 4, {0x34, 0x35, 0x36, 0x37}},
        ReadCase{"StartsInsideTheChunkBelow", {record(0, 0x100, sequence(8, 1)), record(0, 0x200, {9})}, 0x106, 4,
                 {7, 8, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- declared values ----

struct DeclaredCase {
    const char* name;
    std::vector<std::string> records;
    uint32_t startAddress;
    // 0xFFFF when no device record was given, which differs from an empty device record: that one
    // gives 0.
    uint16_t identity;
    std::string log;
};

class ImageDeclares : public ::testing::TestWithParam<DeclaredCase> {};

TEST_P(ImageDeclares, StartAddressIdentityAndMessages)
{
    std::string log;
    const auto image = load(GetParam().records, &log);
    EXPECT_EQ(image->startAddress(), GetParam().startAddress);
    EXPECT_EQ(image->identity(), GetParam().identity);
    EXPECT_EQ(log, GetParam().log);
}

// The two values use opposite byte orders. The identity has its low byte first, so {0x07, 0x02} is
// 0x0207 and a lone 0x07 is 0x0007; the start address has its high byte first, so {0x00, 0x20,
// 0x40, 0x00} is 0x00204000. Segment records leave both values alone and only log a message.
INSTANTIATE_TEST_SUITE_P(
    Records, ImageDeclares,
    ::testing::Values(
        DeclaredCase{"NothingDeclared", {record(0, 0, {1})}, 0, 0xFFFF, ""},
        DeclaredCase{"DeviceAndStart", {record(6, 0, {0x07, 0x02}), record(5, 0, {0x00, 0x20, 0x40, 0x00})}, 0x00204000, 0x0207, ""},
        DeclaredCase{"DeviceRecordOneByte", {record(6, 0, {0x07})}, 0, 0x0007, ""},
        DeclaredCase{"DeviceRecordEmpty", {record(6, 0, {})}, 0, 0x0000, ""},
        DeclaredCase{"DeviceRecordLongerUsesFirstTwo", {record(6, 0, {1, 2, 3, 4})}, 0, 0x0201, ""},
        DeclaredCase{"SegmentRecordsLoggedAndIgnored", {record(2, 0, {0x10, 0}), record(3, 0, {0, 0, 0x10, 0})}, 0, 0xFFFF,
                     "segmentAddress is not implemented\nsegmentStart is not implemented\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageRead, WholeImageRoundTripsThroughBlocks)
{
    // A linker-like layout: two sections, the second above a linear address record.
    const auto first = sequence(200, 3);
    const auto second = sequence(100, 77);
    // The first section crosses a 64 KiB border: 128 bytes from 0xFF80 end at 0xFFFF. A record
    // holds only 16 address bits, so the other 72 bytes need the upper half set to 1 and start
    // again at 0, which is 0x10000.
    std::vector<std::string> records{record(0, 0xFF80, {first.begin(), first.begin() + 128}), record(4, 0, {0, 1}),
                                     record(0, 0x0000, {first.begin() + 128, first.end()}), record(0, 0x0400, second)};
    const auto image = load(records);
    EXPECT_EQ(readBack(*image, 0xFF80, 200), first);
    // Starts right after the first section, at 0x10048. The gap up to 0x10400 is 0x400 - 72 = 952
    // bytes, and the 100 bytes of the second section follow.
    EXPECT_EQ(readBack(*image, 0x10000 + 72, 0x400 - 72 + 100),
              concat({erased(0x400 - 72), second}));
}

// ---- bytes given more than once ----

struct OverlapCase {
    const char* name;
    // Used as it stands, so each case brings its own end-of-file record.
    std::string text;
    std::string log;   // empty: accepted
    std::vector<std::pair<uint32_t, size_t>> chunks;   // start, size: what the image holds at the end
};

class RepeatedBytes : public ::testing::TestWithParam<OverlapCase> {};

// A refused record changes nothing: the chunks are those of the records before it.
TEST_P(RepeatedBytes, SameValuesMergeOtherValuesRefuseTheImage)
{
    LogCapture capture;
    HexParser parser;
    parser.setSourceName("firmware/m3.hex");
    auto image = std::make_shared<MemoryData>();
    parser.addReceiver(image);
    const std::string& text = GetParam().text;
    // An empty expected log also means that the parse must succeed; any message means it must
    // fail.
    EXPECT_EQ(parser.parse(text.data(), text.size()), GetParam().log.empty());
    EXPECT_EQ(capture.str(), GetParam().log);
    std::vector<std::pair<uint32_t, size_t>> chunks;
    for (const auto& [start, bytes] : image->chunks())
        chunks.emplace_back(start, bytes.size());
    // Checked after a refusal too, to see that nothing of the refused record was kept.
    EXPECT_EQ(chunks, GetParam().chunks);
}

// Adds no end-of-file record, so that its results can be joined and the case decides where the
// file ends.
std::string lines(const std::vector<std::string>& records)
{
    std::string text;
    for (const auto& r : records)
        text += r + "\n";
    return text;
}

// Two sections, as a linker writes them: 0x1000..0x103F and 0x2000..0x201F.
const std::string sections = lines({record(0, 0x1000, sequence(0x20, 0)), record(0, 0x1020, sequence(0x20, 0x20)),
                                    record(0, 0x2000, sequence(0x20, 0x80))});

// Three records come from sections, so the next one is number 4. The message spans the first to
// the last differing byte: at 0x1011 the values for 0x1012 and 0x1014 differ, and 0x1013 lies in
// the range although it matches. The whole record is compared before anything is stored: with 0xEE
// for 0x2001, the 16 bytes that would fill 0x1FF0 to 0x1FFF are dropped as well. In the last case
// 0x0010 under upper half 1 is 0x10010, so its 3 and 4 do not clash with 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Records, RepeatedBytes,
    ::testing::Values(
        // A second file that repeats a section's first record once lost the rest of the section.
        OverlapCase{"JoinedFileRepeatsChunkStart", sections + lines({eofRecord, record(0, 0x1000, sequence(0x20, 0)), eofRecord}),
                    "", {{0x1000, 0x40}, {0x2000, 0x20}}},
        OverlapCase{"SameValuesInTheMiddle", sections + lines({record(0, 0x1010, sequence(0x20, 0x10)), eofRecord}), "",
                    {{0x1000, 0x40}, {0x2000, 0x20}}},
        OverlapCase{"SameValuesReachingPastTheEnd", sections + lines({record(0, 0x2010, sequence(0x20, 0x90)), eofRecord}),
                    "", {{0x1000, 0x40}, {0x2000, 0x30}}},
        OverlapCase{"OtherValueAtChunkStart", sections + lines({record(0, 0x1000, {0xAA}), eofRecord}),
                    "firmware/m3.hex: Line 4 Bytes 00001000 to 00001000 are given twice with different values\n",
                    {{0x1000, 0x40}, {0x2000, 0x20}}},
        OverlapCase{"OtherValuesInTheMiddle", sections + lines({record(0, 0x1011, {0x11, 0xAA, 0x13, 0xAA, 0x15}), eofRecord}),
                    "firmware/m3.hex: Line 4 Bytes 00001012 to 00001014 are given twice with different values\n",
                    {{0x1000, 0x40}, {0x2000, 0x20}}},
        OverlapCase{"OtherValueAcrossJoinedFiles",
                    sections + lines({eofRecord, record(0, 0x1800, {1}), record(0, 0x201E, {0x9E, 0xEE}), eofRecord}),
                    "firmware/m3.hex: Line 6 Bytes 0000201f to 0000201f are given twice with different values\n",
                    {{0x1000, 0x40}, {0x1800, 1}, {0x2000, 0x20}}},
        OverlapCase{"SameValuesAcrossAGapIntoTheNextChunk",
                    sections + lines({record(0, 0x1FF0, sequence(0x11, 0x70)), eofRecord}),
                    "", {{0x1000, 0x40}, {0x1FF0, 0x10}, {0x2000, 0x20}}},
        OverlapCase{"OtherValueAfterAGapTheRecordWouldFill",
                    sections + lines({record(0, 0x1FF0, concat({sequence(0x11, 0x70), {0xEE}})), eofRecord}),
                    "firmware/m3.hex: Line 4 Bytes 00002001 to 00002001 are given twice with different values\n",
                    {{0x1000, 0x40}, {0x2000, 0x20}}},
        OverlapCase{"SameLowAddressUnderAnotherUpperHalf",
                    lines({record(0, 0x0010, {1, 2}), record(4, 0, {0, 1}), record(0, 0x0010, {3, 4}), record(4, 0, {0, 0}),
                           record(0, 0x0011, {2, 5}), eofRecord}),
                    "", {{0x10, 3}, {0x10010, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One value per byte address, stated plainly: random records drawn from one image never conflict,
// and whatever order they come in, the chunks hold exactly the bytes given, each once.
TEST(ImageRead, HoldsEveryByteGivenOnceOnRandomRecords)
{
    // A fixed seed gives the same records in each run, so a failure can be repeated; the trace
    // below names the round.
    std::mt19937 random(20261215);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // A small address window, so records meet, overlap and repeat each other often.
        const uint32_t window = round % 2 ? 0x80 : 0x400;
        // The extra 0x20 bytes leave room for a record that starts at the window's last address:
        // at most 24 bytes long, it ends within truth.
        std::vector<uint8_t> truth(window + 0x20);
        for (auto& b : truth)
            b = static_cast<uint8_t>(random());
        std::map<uint32_t, uint8_t> given;
        std::vector<std::string> records;
        for (int i = 0; i < 60; ++i) {
            const uint16_t address = static_cast<uint16_t>(random() % window);
            // About one record in five is empty, and the others hold 1 to 24 bytes.
            const size_t length = random() % 5 == 0 ? 0 : 1 + random() % 24;
            const std::vector<uint8_t> bytes(truth.begin() + address, truth.begin() + address + length);
            // Overlapping records write the same value here, since all of them are cut from truth.
            for (size_t j = 0; j < length; ++j)
                given[address + static_cast<uint32_t>(j)] = bytes[j];
            records.push_back(record(0, address, bytes));
        }
        const auto image = load(records);
        std::map<uint32_t, uint8_t> held;
        // 64 bits wide, as is the sum below, so that the end of a chunk cannot wrap to 0.
        uint64_t previousEnd = 0;
        for (const auto& [start, bytes] : image->chunks()) {
            // The empty records sent above must not leave empty chunks behind.
            EXPECT_FALSE(bytes.empty());
            // Equal is allowed, because chunks that touch are not always joined.
            EXPECT_GE(start, previousEnd) << "chunks overlap";
            previousEnd = start + uint64_t(bytes.size());
            for (size_t j = 0; j < bytes.size(); ++j)
                held[start + static_cast<uint32_t>(j)] = bytes[j];
        }
        // Compares addresses as well as values, so a byte that is lost, added or moved fails here.
        // It stops the test, since the reads below would only repeat the same error.
        ASSERT_EQ(held, given);
        std::vector<uint8_t> expected;
        // Reaches well past the last possible byte, so the erased tail is compared too.
        for (uint32_t a = 0; a < window + 0x80; ++a)
            expected.push_back(given.count(a) ? given[a] : 0xFF);
        EXPECT_EQ(readBack(*image, 0, window + 0x80), expected);
        for (int i = 0; i < 50; ++i) {
            // The start is at most window + 0x1F and the length at most 0x3F, so the slice of
            // expected ends before window + 0x80 and its iterators stay valid. A length of 0 can
            // occur and must give an empty result.
            const uint32_t from = random() % (window + 0x20);
            const uint32_t length = random() % 0x40;
            EXPECT_EQ(readBack(*image, from, length),
                      std::vector<uint8_t>(expected.begin() + from, expected.begin() + from + length))
                << from << "+" << length;
        }
    }
}
