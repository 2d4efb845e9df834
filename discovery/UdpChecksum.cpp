#include "discovery/UdpChecksum.h"

#include <cstring>

namespace {

constexpr uint8_t udpProtocol = 17;
constexpr int checksumOffset = 6;

// Sum of big-endian 16-bit words; an odd last byte counts as the high byte of a word.
uint32_t addWords(uint32_t sum, const uint8_t* bytes, int length)
{
    int i = 0;
    for (; i + 1 < length; i += 2)
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    if (i < length)
        sum += uint32_t(bytes[i]) << 8;
    return sum;
}

}  // namespace

uint16_t udpChecksum(uint8_t* header, int udpLength, uint32_t source, uint32_t destination)
{
    header[checksumOffset] = 0;
    header[checksumOffset + 1] = 0;

    uint8_t pseudoHeader[12] = {};
    std::memcpy(pseudoHeader, &source, 4);
    std::memcpy(pseudoHeader + 4, &destination, 4);
    pseudoHeader[9] = udpProtocol;
    pseudoHeader[10] = static_cast<uint8_t>(udpLength >> 8);
    pseudoHeader[11] = static_cast<uint8_t>(udpLength);

    uint32_t sum = addWords(0, pseudoHeader, sizeof pseudoHeader);
    sum = addWords(sum, header, udpLength);
    while (sum >> 16)
        sum = (sum & 0xFFFFu) + (sum >> 16);
    uint16_t checksum = static_cast<uint16_t>(~sum);
    // Zero on the wire means "no checksum".
    if (checksum == 0)
        checksum = 0xFFFF;
    header[checksumOffset] = static_cast<uint8_t>(checksum >> 8);
    header[checksumOffset + 1] = static_cast<uint8_t>(checksum);
    return checksum;
}
