#include "wire/Crc16.h"
#include "wire/LoaderErrors.h"
#include "loader/LoaderPackets.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::LogCapture;
using Bytes = std::vector<uint8_t>;

TEST(Crc16, ModbusCheckValueStoredLowByteFirst)
{
    Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
    EXPECT_EQ(crc16(digits.data(), 9), 0x4B37);
    // The length counts the two CRC bytes, so 11 covers nine digits; 0x4B37 then lies in the
    // packet as 37 4B.
    appendCrc(digits.data(), 11);
    EXPECT_EQ(digits[9], 0x37);
    EXPECT_EQ(digits[10], 0x4B);
    EXPECT_TRUE(checkCrc(digits.data(), 11));
}

TEST(Crc16, EmptyRangeAndShortPackets)
{
    const Bytes ff{0xFF, 0xFF};
    EXPECT_EQ(crc16(ff.data(), 0), 0xFFFF);
    // Two bytes are a CRC over nothing, which is the start value 0xFFFF; anything shorter cannot
    // hold a CRC and must be refused.
    EXPECT_TRUE(checkCrc(ff.data(), 2));
    EXPECT_FALSE(checkCrc(ff.data(), 1));
    EXPECT_FALSE(checkCrc(ff.data(), 0));
}

TEST(Crc16, EverySingleBitFlipIsCaught)
{
    Bytes packet(22, 0);
    for (size_t i = 0; i < 20; ++i)
        packet[i] = static_cast<uint8_t>(i * 37 + 5);
    appendCrc(packet.data(), 22);
    // The flips reach the two CRC bytes as well, 22 * 8 = 176 in all, so damage to the CRC itself
    // must be caught too.
    for (size_t byte = 0; byte < packet.size(); ++byte)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = packet;
            flipped[byte] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_FALSE(checkCrc(flipped.data(), 22)) << byte << ":" << bit;
        }
}

struct NameCase {
    uint8_t code;
    const char* name;
};

class ErrorNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ErrorNames, NameTheLowByte)
{
    EXPECT_STREQ(errorName(GetParam().code), GetParam().name);
}

// Codes 19 and 20 pin the end of the names: the first still has one, the second falls back to the
// unknown text.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorNames,
                         ::testing::Values(NameCase{0, "ERR_OK"}, NameCase{1, "ERR_INVALID_PACKET"},
                                           NameCase{9, "ERR_FLASH_ERASE"}, NameCase{14, "ERR_BAD_CHECKSUM"},
                                           NameCase{15, "ERR_WRITE_PROTECTED"}, NameCase{18, "ERR_IPC_NO_WRITE"},
                                           NameCase{19, "ERR_IPC_NO_READ"}, NameCase{20, "#UNKNOWN#"},
                                           NameCase{255, "#UNKNOWN#"}));

struct ReportCase {
    uint32_t code;
    uint32_t argument;
    bool ok;
    const char* log;
};

class ReportLoaderError : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportLoaderError, TestsWholeCodeNamesLowByte)
{
    Bytes answer(20, 0);
    loaderpacket::putU32(&answer[4], GetParam().code);
    loaderpacket::putU32(&answer[8], GetParam().argument);
    LogCapture capture;
    const std::optional<std::string> cause = reportLoaderError(answer.data(), "eraseSector 00102000");
    EXPECT_EQ(!cause, GetParam().ok);
    EXPECT_EQ(capture.str(), GetParam().log);
    // The cause names what the log line names, and the request it answered.
    if (cause) {
        EXPECT_EQ("ERROR : " + cause->substr(std::string("the loader answered ").size()),
                  capture.str().substr(0, capture.str().size() - 1) + " to eraseSector 00102000");
    }
}

// Success is judged on the whole code but the name comes from its low byte, so 0x100 fails and is
// still logged as ERR_OK.
INSTANTIATE_TEST_SUITE_P(Answers, ReportLoaderError,
                         ::testing::Values(ReportCase{0, 0x1234, true, ""},
                                           ReportCase{15, 0x00102000, false, "ERROR : ERR_WRITE_PROTECTED (00102000)\n"},
                                           ReportCase{0x100, 0, false, "ERROR : ERR_OK (00000000)\n"},
                                           ReportCase{0x2A, 0xFFFFFFFF, false, "ERROR : #UNKNOWN# (ffffffff)\n"}));

TEST(LoaderPackets, ShortRequestByteForByte)
{
    const auto packet = loaderpacket::shortRequest(loaderpacket::cmdGetCrc, 0x00200000, 1024);
    // The count 1024 is 0x400, stored as 00 04 00 00; zeros then fill the packet up to the CRC in
    // bytes 18 and 19.
    const Bytes head{0xDB, 0x08, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 18), head);
    EXPECT_TRUE(checkCrc(packet.data(), 20));
    EXPECT_EQ(packet[0] | packet[1] << 8, 0x08DB);
}

TEST(LoaderPackets, LongRequestFieldsInOrder)
{
    // No two bytes of the four arguments are alike, so swapped fields or bytes cannot go
    // unnoticed.
    const auto packet = loaderpacket::longRequest(loaderpacket::cmdProgramFlash, 0x11223344, 0x55667788, 0x99AABBCC,
                                                  0xDDEEFF00);
    const Bytes head{0xDB, 0x06, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                     0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 20), head);
    EXPECT_TRUE(checkCrc(packet.data(), 22));
}

TEST(LoaderPackets, RamWriteLimit)
{
    // One byte more than the largest write, so the refused call below still points at enough data.
    const Bytes data(1087, 0xA5);
    const auto largest = loaderpacket::ramWriteRequest(0x20004000, data.data(), 1086);
    // 12 header bytes, 1086 data bytes and 2 CRC bytes make 1100.
    ASSERT_EQ(largest.size(), 1100u);
    EXPECT_EQ(Bytes(largest.begin(), largest.begin() + 12),
              (Bytes{0xDB, 0x01, 0, 0, 0x00, 0x40, 0x00, 0x20, 0x3E, 0x04, 0, 0}));
    EXPECT_EQ(Bytes(largest.begin() + 12, largest.begin() + 1098), Bytes(1086, 0xA5));
    EXPECT_TRUE(checkCrc(largest.data(), 1100));
    // Above the limit the result is an empty packet, not a shortened one; a write of no data still
    // gives header and CRC, 14 bytes.
    EXPECT_TRUE(loaderpacket::ramWriteRequest(0x20004000, data.data(), 1087).empty());
    EXPECT_EQ(loaderpacket::ramWriteRequest(0x8000, data.data(), 0).size(), 14u);
}
