/*
 * Feeds Intel HEX texts to HexParser and compares what comes out: the calls made on its receivers,
 * the log text, the error string and the return value. Two tables drive most of it, one of
 * accepted texts and one of rejected ones, and both pass through parseText, which builds a fresh
 * parser and receiver for each text. Expected values are exact strings, so a change to the
 * parser's wording or to the receiver's text format shows up as failures across a whole table. Two
 * single tests at the end build their own parsers, because they need a source name, a second parse
 * or several receivers.
 */
#include "images/HexParser.h"
#include "images/MemoryData.h"
#include "harness/HexText.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace hextest;
using testsupport::LogCapture;

namespace {

// Writes every call down as text, so delivery order and values can be compared at once.
class RecordingReceiver : public HexParserReceiver {
public:
    // Record 03 1000 00 with bytes 1, 2, 3 becomes "data 3@4096:1,2,3,". The address is the 16-bit
    // one of the record alone; upper bits from a linear record show up as a separate "linear" call
    // and are not added in.
    RecordRefusal data(uint8_t length, uint16_t address, const uint8_t* bytes) override
    {
        std::string text = "data " + std::to_string(length) + "@" + std::to_string(address) + ":";
        // An 8-bit index is wide enough: for the longest record, 255 bytes, it reaches 255 and the
        // test i < length ends the loop before it could wrap.
        for (uint8_t i = 0; i < length; ++i)
            text += std::to_string(bytes[i]) + ",";
        calls.push_back(text);
        // An empty optional reports no refusal, so this receiver never stops a parse itself and a
        // failure in the tables comes from the text.
        return std::nullopt;
    }
    void endOfFile() override { calls.push_back("eof"); }
    void segmentAddress(uint16_t segment) override { calls.push_back("seg " + std::to_string(segment)); }
    void segmentStart(uint32_t start) override { calls.push_back("segstart " + std::to_string(start)); }
    void linearAddress(uint16_t upper) override { calls.push_back("linear " + std::to_string(upper)); }
    void linearStart(uint32_t start) override { calls.push_back("linstart " + std::to_string(start)); }
    // The bytes come before the length here, the reverse of data(). The text still puts the length
    // first, so bytes 7 and 2 give "dev 2:7,2,".
    void deviceInfo(const uint8_t* bytes, uint8_t length) override
    {
        std::string text = "dev " + std::to_string(length) + ":";
        for (uint8_t i = 0; i < length; ++i)
            text += std::to_string(bytes[i]) + ",";
        calls.push_back(text);
    }
    std::vector<std::string> calls;
};

struct ParseResult {
    bool ok;
    std::vector<std::string> calls;
    // Everything logged during the parse, including the newline that ends a message; error holds
    // the same message without it.
    std::string log;
    std::string error;
};

// Parses through the stream overload and gathers all observable results. The capture is made
// before the parser so that it covers the whole parse, and it is read while still in place, as the
// return value is built.
ParseResult parseText(const std::string& text)
{
    LogCapture capture;
    HexParser parser;
    auto receiver = std::make_shared<RecordingReceiver>();
    parser.addReceiver(receiver);
    std::istringstream in(text);
    const bool ok = parser.parse(in);
    return {ok, receiver->calls, capture.str(), parser.errorString()};
}

}  // namespace

// ---- accepted texts and what they deliver ----

struct AcceptCase {
    // Becomes the last part of the test's name, so it may hold only characters GoogleTest allows
    // there and must be unique within its table.
    const char* name;
    std::string text;
    std::vector<std::string> calls;
};

class HexAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(HexAccepts, DeliversRecordsInOrder)
{
    const ParseResult result = parseText(GetParam().text);
    EXPECT_TRUE(result.ok) << result.log;
    EXPECT_EQ(result.calls, GetParam().calls);
    // An accepted text must also be a quiet one: even ignored record types may not leave a line in
    // the log.
    EXPECT_EQ(result.log, "");
    EXPECT_EQ(result.error, "");
}

// Three bytes at 0x1000, and below it one byte at 0x1003, right behind them. They show up as
// addresses 4096 and 4099 in the expected calls, and the tables and the later tests share them, so
// changing either alters many expectations.
const std::string r1 = record(0, 0x1000, {1, 2, 3});
const std::string r2 = record(0, 0x1003, {4});

// Numbers in the expected calls are decimal values of big-endian record bytes: 00 20 01 23 is
// 0x00200123, or 2097443. Short value records are filled with zeros on the right, so a lone 12
// gives 0x1200, or 4608; the AA BB CC DD record before it would expose bytes left over from an
// earlier record. The NUL padding case passes its length of 7 explicitly, since a plain C string
// would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexAccepts,
    ::testing::Values(
        AcceptCase{"CrLf", r1 + "\r\n" + r2 + "\r\n" + eofRecord + "\r\n", {"data 3@4096:1,2,3,", "data 1@4099:4,", "eof"}},
        AcceptCase{"LfOnly", r1 + "\n" + r2 + "\n" + eofRecord + "\n", {"data 3@4096:1,2,3,", "data 1@4099:4,", "eof"}},
        AcceptCase{"NoSeparator", r1 + r2 + eofRecord, {"data 3@4096:1,2,3,", "data 1@4099:4,", "eof"}},
        AcceptCase{"WhitespaceInsideBytes", ":0 31000\t000102\r\n03E7 \v\f" + eofRecord, {"data 3@4096:1,2,3,", "eof"}},
        AcceptCase{"LowerCaseDigits", ":0400000541a0b0c0a6" + eofRecord, {"linstart 1101050048", "eof"}},
        AcceptCase{"EndOfFileWithDataAndAddress", r2 + ":011234014474", {"data 1@4099:4,", "eof"}},
        AcceptCase{"EndOfFileCharacterAfterEnd", r2 + "\r\n" + eofRecord + "\r\n\x1A", {"data 1@4099:4,", "eof"}},
        AcceptCase{"NulPaddingAfterEnd", r2 + "\r\n" + eofRecord + std::string("\r\n\0\0\x1A\0\n", 7),
                   {"data 1@4099:4,", "eof"}},
        AcceptCase{"JoinedFilesDeliverEveryRecord",
                   r1 + "\r\n" + eofRecord + "\r\n" + record(4, 0, {0x00, 0x01}) + "\r\n" + r2 + "\r\n" + eofRecord,
                   {"data 3@4096:1,2,3,", "eof", "linear 1", "data 1@4099:4,", "eof"}},
        AcceptCase{"ByteOrderMarkAtStart", "\xEF\xBB\xBF" + r2 + "\r\n" + eofRecord, {"data 1@4099:4,", "eof"}},
        AcceptCase{"EmptyDataRecordDelivered", record(0, 0x10, {}) + eofRecord, {"data 0@16:", "eof"}},
        AcceptCase{"AddressAndStartRecords",
                   record(4, 0, {0x00, 0x20}) + record(5, 0, {0x00, 0x20, 0x01, 0x23}) + record(6, 0, {7, 2}) + eofRecord,
                   {"linear 32", "linstart 2097443", "dev 2:7,2,", "eof"}},
        AcceptCase{"ShortValueRecordsReadMissingBytesAsZero",
                   record(0, 0, {0xAA, 0xBB, 0xCC, 0xDD}) + record(4, 0, {0x12}) + record(5, 0, {0x12, 0x34})
                       + record(2, 0, {}) + eofRecord,
                   {"data 4@0:170,187,204,221,", "linear 4608", "linstart 305397760", "seg 0", "eof"}},
        AcceptCase{"SegmentRecordsDelivered", record(2, 0, {0x12, 0x34}) + record(3, 0, {1, 2, 3, 4}) + eofRecord,
                   {"seg 4660", "segstart 16909060", "eof"}},
        AcceptCase{"UnknownTypesIgnored", record(7, 0, {1}) + record(0xFF, 0, {}) + r2 + eofRecord, {"data 1@4099:4,", "eof"}},
        AcceptCase{"MaximalRecord",
                   record(0, 0xFF00, sequence(255)).substr(0, 3) + record(0, 0xFF00, sequence(255)).substr(3) + eofRecord,
                   {[] {
                        // Builds the expected text for bytes 0 to 254 at 0xFF00, which is 65280;
                        // 255 is the largest length the one-byte field can state.
                        std::string t = "data 255@65280:";
                        for (int i = 0; i < 255; ++i)
                            t += std::to_string(i) + ",";
                        return t;
                    }(),
                    "eof"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rejected texts: message, record number, and what was delivered before ----

struct RejectCase {
    const char* name;
    std::string text;
    std::string log;
    // Number of receiver calls, not of data records: an end-of-file record counts too, so
    // TextAfterEndOfFile expects 2, one "eof" and one data call.
    size_t deliveredBefore;
};

class HexRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(HexRejects, StopsAtTheBadRecordWithItsNumber)
{
    const ParseResult result = parseText(GetParam().text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.log, GetParam().log);
    EXPECT_EQ(result.error + "\n", GetParam().log);
    EXPECT_EQ(result.calls.size(), GetParam().deliveredBefore);
}

// A damaged copy of r2: the start mark turned into another character.
std::string withMark(char mark, const std::string& text)
{
    return std::string(1, mark) + text.substr(1);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HexRejects,
    ::testing::Values(
        RejectCase{"ChecksumInThirdRecord", r1 + "\r\n" + r2 + "\r\n" + record(0, 0x1004, {5}, 1) + "\r\n" + eofRecord,
                   "Line 3 Checksum mismatch e7 != e6\n", 2},
        RejectCase{"ChecksumAfterWhiteSpace", " \t\r\n\n" + record(0, 0, {}, 0x10), "Line 1 Checksum mismatch 10 != 0\n", 0},
        RejectCase{"MissingChecksumReadsAsZero", ":0100000001", "Line 1 Checksum mismatch 0 != fe\n", 0},
        RejectCase{"RecordSizeMissing", r2 + "\n:", "Line 2 Can't read record size\n", 1},
        RejectCase{"RecordSizeNotHex", ":zz00000000", "Line 1 Can't read record size\n", 0},
        RejectCase{"DataTruncated", r2 + "\n" + r1.substr(0, 12), "Line 2 Can't read data\n", 1},
        RejectCase{"DataNotHex", ":0210000001XX00", "Line 1 Can't read data\n", 0},
        RejectCase{"SecondDigitNotHex", ":010000001gFE" + eofRecord, "Line 1 Can't read data\n", 0},
        RejectCase{"SignedByte", ":01000000-1FE" + eofRecord, "Line 1 Can't read data\n", 0},
        RejectCase{"ChecksumNotHexOnZeroSumRecord", ":00000000zz" + eofRecord,
                   "Line 2 Unexpected 'z' where a record should start\n", 1},
        RejectCase{"EmptyText", "", "Line 1 No end-of-file record: the file is truncated\n", 0},
        RejectCase{"OnlyWhiteSpace", "\r\n \t", "Line 1 No end-of-file record: the file is truncated\n", 0},
        RejectCase{"CutAtLineBoundary", r1 + "\r\n" + r2 + "\r\n", "Line 3 No end-of-file record: the file is truncated\n", 2},
        RejectCase{"StartMarkTurnedIntoX", r1 + "\r\n" + withMark('x', r2) + "\r\n" + eofRecord,
                   "Line 2 Unexpected 'x' where a record should start\n", 1},
        RejectCase{"StrayTextBeforeFirstRecord", "garbage\n" + r2 + "\n" + eofRecord,
                   "Line 1 Unexpected 'g' where a record should start\n", 0},
        RejectCase{"CommentBetweenRecords", r2 + "\n;comment\n" + eofRecord,
                   "Line 2 Unexpected ';' where a record should start\n", 1},
        RejectCase{"ControlCharacterBetweenRecords", r2 + std::string(1, '\0') + eofRecord,
                   "Line 2 Unexpected byte 00 where a record should start\n", 1},
        RejectCase{"EndOfFileCharacterBeforeEnd", r2 + "\x1A" + eofRecord,
                   "Line 2 Unexpected byte 1a where a record should start\n", 1},
        RejectCase{"TextAfterEndOfFile", eofRecord + "\n" + r2 + "\ngarbage",
                   "Line 3 Unexpected 'g' where a record should start\n", 2},
        RejectCase{"JoinedFilesCutAfterTheFirstEnd", r1 + "\r\n" + eofRecord + "\r\n" + r2 + "\r\n",
                   "Line 4 No end-of-file record: the file is truncated\n", 3},
        RejectCase{"RecordsAfterEndOfFileCharacter", r2 + eofRecord + "\x1A" + r2 + eofRecord,
                   "Line 3 Unexpected ':' after the closing NUL or end-of-file character\n", 2},
        RejectCase{"NulBetweenJoinedFiles", r2 + eofRecord + std::string(1, '\0') + r2 + eofRecord,
                   "Line 3 Unexpected ':' after the closing NUL or end-of-file character\n", 2},
        RejectCase{"SecondByteOrderMark", "\xEF\xBB\xBF\xEF\xBB\xBF" + r2 + eofRecord,
                   "Line 1 Unexpected byte ef where a record should start\n", 0},
        RejectCase{"PartialByteOrderMark", "\xEF\xBB" + r2 + eofRecord,
                   "Line 1 Unexpected byte ef where a record should start\n", 0},
        RejectCase{"ByteOrderMarkBetweenRecords", r2 + "\xEF\xBB\xBF" + eofRecord,
                   "Line 2 Unexpected byte ef where a record should start\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexParser, MessagesNameTheSourceAndBufferReadsLikeStream)
{
    for (const bool fromBuffer : {false, true}) {
        SCOPED_TRACE(fromBuffer ? "buffer" : "stream");
        // Made anew in each round, so the exact comparison below sees the message of one parse
        // only.
        LogCapture capture;
        HexParser parser;
        auto receiver = std::make_shared<RecordingReceiver>();
        parser.addReceiver(receiver);
        parser.setSourceName("firmware/a.zip: m3.hex");
        const std::string text = r1 + "\n" + withMark('x', r2);
        std::istringstream in(text);
        // One of the two overloads runs per round, and both must give the same message, error
        // string and calls.
        EXPECT_FALSE(fromBuffer ? parser.parse(text.data(), text.size()) : parser.parse(in));
        EXPECT_EQ(capture.str(), "firmware/a.zip: m3.hex: Line 2 Unexpected 'x' where a record should start\n");
        EXPECT_EQ(parser.errorString(), "firmware/a.zip: m3.hex: Line 2 Unexpected 'x' where a record should start");
        EXPECT_EQ(receiver->calls, std::vector<std::string>{"data 3@4096:1,2,3,"});
        // The reason belongs to the text that failed, not to the parser.
        const std::string sound = r1 + "\n" + eofRecord;
        std::istringstream soundIn(sound);
        // Reuses the parser that has just failed: a successful parse has to clear the earlier
        // error string. The receiver's calls are compared before this point, as this parse adds
        // more to them.
        EXPECT_TRUE(fromBuffer ? parser.parse(sound.data(), sound.size()) : parser.parse(soundIn));
        EXPECT_EQ(parser.errorString(), "");
    }
}

TEST(HexParser, EveryReceiverGetsEveryRecordInTheOrderAdded)
{
    HexParser parser;
    auto first = std::make_shared<RecordingReceiver>();
    auto image = std::make_shared<MemoryData>();
    auto last = std::make_shared<RecordingReceiver>();
    parser.addReceiver(first);
    parser.addReceiver(image);
    parser.addReceiver(last);
    // The last argument spoils the checksum of the record at 0x2000 by 3, so the parse fails after
    // two good records and no receiver may see the third.
    std::istringstream in(r1 + "\n" + record(6, 0, {7, 2}) + "\n" + record(0, 0x2000, {9}, 3) + "\n" + eofRecord);
    LogCapture capture;
    EXPECT_FALSE(parser.parse(in));
    const std::vector<std::string> expected{"data 3@4096:1,2,3,", "dev 2:7,2,"};
    EXPECT_EQ(first->calls, expected);
    EXPECT_EQ(last->calls, expected);
    // The device bytes 7 and 2 are combined low byte first, giving 0x0207.
    EXPECT_EQ(image->identity(), 0x0207);
    // The single chunk is the one at 0x1000; had the damaged record been stored, its byte at
    // 0x2000 would not adjoin it and would form a second chunk.
    EXPECT_EQ(image->chunks().size(), 1u);
}
