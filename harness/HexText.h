/*
 * Gives tests record lines and payloads that can be joined into a HEX image, each without a line
 * ending.
 */
#pragma once
// Builds Intel HEX record text with a correct checksum, so a test states only what it varies.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hextest {

inline std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data, int checksumDelta = 0)
{
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // The two's complement makes all bytes add up to 0 modulo 256: 00 00 00 01 sums to 1 and gives
    // FF, as in eofRecord. A non-zero checksumDelta yields a deliberately wrong record.
    bytes.push_back(static_cast<uint8_t>(0x100 - sum + checksumDelta));
    std::string text = ":";
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

inline std::vector<uint8_t> sequence(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

inline const std::string eofRecord = ":00000001FF";

}  // namespace hextest
