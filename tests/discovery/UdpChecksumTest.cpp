/*
 * Checks udpChecksum in two ways: against fixed results, and against an independent receiver-side
 * sum. The datagram helper builds header and payload, udpChecksum then writes its result into
 * bytes 6 and 7 as well as returning it, and receiverSum adds up the finished bytes. Addresses are
 * passed as they lie in memory, in network order.
 */
#include "discovery/UdpChecksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // Copying the bytes keeps a first in memory on a host of either endianness; shifting them into
    // a number would not.
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

std::vector<uint8_t> datagram(std::vector<uint8_t> payload)
{
    const size_t length = payload.size() + 8;
    std::vector<uint8_t> d(length, 0);
    // The length goes high byte first and counts the 8 header bytes. 0xAA 0xBB fill the checksum
    // field with rubbish, so a sum that took in the old field would give a wrong result.
    const uint8_t header[8] = {0x00, 0x00, 0x2B, 0x5C, uint8_t(length >> 8), uint8_t(length), 0xAA, 0xBB};
    std::copy(header, header + 8, d.begin());
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

// Receiver's check: the sum over pseudo-header and datagram, checksum included, folds to 0xFFFF.
uint16_t receiverSum(const std::vector<uint8_t>& d, uint32_t source, uint32_t destination)
{
    // An odd datagram gets one zero byte at the end to complete its last 16-bit word; the length
    // at bytes 10 and 11 stays unpadded.
    std::vector<uint8_t> all(12 + d.size() + d.size() % 2, 0);
    std::memcpy(&all[0], &source, 4);
    std::memcpy(&all[4], &destination, 4);
    all[9] = 17;
    all[10] = static_cast<uint8_t>(d.size() >> 8);
    all[11] = static_cast<uint8_t>(d.size());
    std::copy(d.begin(), d.end(), all.begin() + 12);
    uint32_t sum = 0;
    for (size_t i = 0; i < all.size(); i += 2)
        sum += uint32_t(all[i]) << 8 | all[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

const uint32_t broadcast = address(255, 255, 255, 255);
const std::vector<uint8_t> query = {0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 0};

TEST(UdpChecksum, EmptyNameQueryFromTwoInterfaces)
{
    // Values worked out apart from this code, over pseudo-header, header and payload of 17 bytes.
    auto first = datagram(query);
    EXPECT_EQ(udpChecksum(first.data(), 17, address(192, 168, 1, 10), broadcast), 0x5B06);
    EXPECT_EQ(first[6], 0x5B);
    EXPECT_EQ(first[7], 0x06);
    auto second = datagram(query);
    EXPECT_EQ(udpChecksum(second.data(), 17, address(10, 0, 0, 5), broadcast), 0x12B4);
}

TEST(UdpChecksum, ReceiverSumIsAllOnesForOddAndEvenLengths)
{
    for (const auto& payload : {query, std::vector<uint8_t>{1, 2, 3, 4}, std::vector<uint8_t>{0xFF},
                                std::vector<uint8_t>(4096, 0xFE)}) {
        auto d = datagram(payload);
        udpChecksum(d.data(), static_cast<int>(d.size()), address(10, 78, 2, 1), broadcast);
        EXPECT_EQ(receiverSum(d, address(10, 78, 2, 1), broadcast), 0xFFFF) << payload.size() << " byte payload";
    }
}

TEST(UdpChecksum, ComputedZeroIsSentAsAllOnes)
{
    // Two spare payload bytes set to the checksum of the datagram without them make the sum all ones.
    auto d = datagram({0x12, 0x34, 0x00, 0x00});
    // Here the words fold to 0x47BE, so spare is 0xB841, and 0x47BE + 0xB841 = 0xFFFF, whose
    // complement is zero. Offset 10 is even, so the two bytes form one word of the sum.
    const uint16_t spare = udpChecksum(d.data(), static_cast<int>(d.size()), address(10, 0, 0, 5), broadcast);
    d[10] = static_cast<uint8_t>(spare >> 8);
    d[11] = static_cast<uint8_t>(spare);
    EXPECT_EQ(udpChecksum(d.data(), static_cast<int>(d.size()), address(10, 0, 0, 5), broadcast), 0xFFFF);
    EXPECT_EQ(d[6], 0xFF);
    EXPECT_EQ(d[7], 0xFF);
}

}  // namespace
