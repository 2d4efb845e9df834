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

std::vector<uint8_t> erased(size_t n)
{
    return std::vector<uint8_t>(n, 0xFF);
}

}  // namespace

// ---- chunk layout ----

struct LayoutCase {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::pair<uint32_t, size_t>> chunks;  // start, size
};

class ChunkLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkLayout, FollowsAppendAndReplaceRules)
{
    const auto image = load(GetParam().records);
    std::vector<std::pair<uint32_t, size_t>> chunks;
    for (const auto& [start, bytes] : image->chunks())
        chunks.emplace_back(start, bytes.size());
    EXPECT_EQ(chunks, GetParam().chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChunkLayout,
    ::testing::Values(
        LayoutCase{"AdjacentFormOneChunk", {record(0, 0x1000, sequence(0x20)), record(0, 0x1020, sequence(0x20))}, {{0x1000, 0x40}}},
        LayoutCase{"OutOfOrderNotJoined",
                   {record(0, 0x1000, sequence(0x20)), record(0, 0x1040, sequence(0x20)), record(0, 0x1020, sequence(0x20))},
                   {{0x1000, 0x40}, {0x1040, 0x20}}},
        LayoutCase{"SameStartReplaces", {record(0, 0x10, sequence(8)), record(0, 0x10, sequence(3))}, {{0x10, 3}}},
        LayoutCase{"LinearAddressUpperHalf", {record(4, 0, {0x00, 0x10}), record(0, 0x0010, sequence(2))}, {{0x00100010, 2}}},
        LayoutCase{"SegmentDoesNotMoveData", {record(2, 0, {0x10, 0x00}), record(0, 0x0010, sequence(2))}, {{0x0010, 2}}},
        LayoutCase{"EmptyRecordCarriesNoData", {record(0, 0x40, {})}, {}},
        LayoutCase{"EmptyRecordAtChunkEndAddsNothing", {record(0, 0x40, sequence(4)), record(0, 0x44, {})}, {{0x40, 4}}},
        LayoutCase{"DataAfterEndOfFileStored", {record(0, 0, sequence(2)), eofRecord, record(0, 0x100, sequence(2))},
                   {{0, 2}, {0x100, 2}}},
        LayoutCase{"EmptyRecordReplacesNothing", {record(0, 0x40, sequence(4)), record(0, 0x40, {})}, {{0x40, 4}}},
        LayoutCase{"LowestStartEndingThereGetsTheBytes",
                   {record(0, 0x104, sequence(4)), record(0, 0x100, sequence(8)), record(0, 0x108, sequence(2))},
                   {{0x100, 10}, {0x104, 4}}},
        LayoutCase{"ReplacedChunkEndsWhereItsNewBytesEnd",
                   {record(0, 0x10, sequence(8)), record(0, 0x10, sequence(3)), record(0, 0x13, sequence(2)),
                    record(0, 0x18, sequence(1))},
                   {{0x10, 5}, {0x18, 1}}},
        LayoutCase{"GrownChunkEndsFurther",
                   {record(0, 0x10, sequence(4)), record(0, 0x14, sequence(4)), record(0, 0x14, sequence(1))},
                   {{0x10, 8}, {0x14, 1}}},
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
    std::vector<uint8_t> expected;
};

class ImageRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ImageRead, ReturnsBytesAndErasedGaps)
{
    const auto image = load(GetParam().records);
    EXPECT_EQ(readBack(*image, GetParam().address, GetParam().length), GetParam().expected);
}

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
        ReadCase{"OverlapFirstChunkWins",
                 {record(0, 0x100, {1, 2, 3, 4}), record(0, 0x102, {9, 9, 9, 9})},
                 0x100, 6, {1, 2, 3, 4, 9, 9}},
        ReadCase{"NestedChunkThenLongerOverlap",
                 {record(0, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}), record(0, 0x102, {9, 9}),
                  record(0, 0x105, {20, 21, 22, 23, 24, 25, 26, 27})},
                 0x100, 0x0E, {1, 2, 3, 4, 5, 6, 7, 8, 23, 24, 25, 26, 27, 0xFF}},
        ReadCase{"ReplacedBytesOnly", {record(0, 0x10, {1, 2, 3, 4}), record(0, 0x10, {7})}, 0x10, 3, {7, 0xFF, 0xFF}},
        ReadCase{"ZeroLength", {record(0, 0, {1})}, 0, 0, {}},
        ReadCase{"EmptyChunkInsideChunk", {record(0, 0x100, sequence(8, 1)), record(0, 0x104, {})}, 0x105, 4,
                 {6, 7, 8, 0xFF}},
        ReadCase{"LongChunkFarBelowCoversTheAddress",
                 {record(0, 0x100, sequence(0x20, 0)), record(0, 0x120, sequence(0x20, 0x20)), record(0, 0x110, {9}),
                  record(0, 0x130, {7})},
                 0x134, 4, {0x34, 0x35, 0x36, 0x37}},
        ReadCase{"StartsInsideTheChunkBelow", {record(0, 0x100, sequence(8, 1)), record(0, 0x200, {9})}, 0x106, 4,
                 {7, 8, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- declared values ----

struct DeclaredCase {
    const char* name;
    std::vector<std::string> records;
    uint32_t startAddress;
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
    std::vector<std::string> records{record(0, 0xFF80, {first.begin(), first.begin() + 128}), record(4, 0, {0, 1}),
                                     record(0, 0x0000, {first.begin() + 128, first.end()}), record(0, 0x0400, second)};
    const auto image = load(records);
    EXPECT_EQ(readBack(*image, 0xFF80, 200), first);
    EXPECT_EQ(readBack(*image, 0x10000 + 72, 0x400 - 72 + 100),
              concat({erased(0x400 - 72), second}));
}

// The storing and reading rules stated plainly (every chunk walked per record and per byte),
// against which the indexed image must agree on random records, overlaps and empty records included.
class ReferenceImage {
public:
    void store(uint32_t address, const std::vector<uint8_t>& bytes)
    {
        if (bytes.empty())   // an empty record carries no data
            return;
        for (auto& [start, chunk] : chunks) {
            if (uint64_t(start) + chunk.size() == address) {
                chunk.insert(chunk.end(), bytes.begin(), bytes.end());
                return;
            }
        }
        chunks[address] = bytes;
    }
    uint8_t byteAt(uint32_t address) const
    {
        for (const auto& [start, chunk] : chunks)
            if (start <= address && address < uint64_t(start) + chunk.size())
                return chunk[address - start];
        return 0xFF;
    }
    std::map<uint32_t, std::vector<uint8_t>> chunks;
};

TEST(ImageRead, AgreesWithThePlainRulesOnRandomRecords)
{
    std::mt19937 random(20261215);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ReferenceImage reference;
        std::vector<std::string> records;
        // A small address window, so records meet, overlap and replace each other often.
        const uint32_t window = round % 2 ? 0x80 : 0x400;
        for (int i = 0; i < 60; ++i) {
            const uint16_t address = static_cast<uint16_t>(random() % window);
            const auto bytes = sequence(random() % 5 == 0 ? 0 : 1 + random() % 24, static_cast<uint8_t>(random()));
            reference.store(address, bytes);
            records.push_back(record(0, address, bytes));
        }
        const auto image = load(records);
        ASSERT_EQ(image->chunks(), reference.chunks);
        std::vector<uint8_t> expected;
        for (uint32_t a = 0; a < window + 0x80; ++a)
            expected.push_back(reference.byteAt(a));
        EXPECT_EQ(readBack(*image, 0, window + 0x80), expected);
        for (int i = 0; i < 50; ++i) {
            const uint32_t from = random() % (window + 0x20);
            const uint32_t length = random() % 0x40;
            EXPECT_EQ(readBack(*image, from, length),
                      std::vector<uint8_t>(expected.begin() + from, expected.begin() + from + length))
                << from << "+" << length;
        }
    }
}
