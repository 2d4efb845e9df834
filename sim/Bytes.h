/*
 * Assembles and splits integers one byte at a time, so neither the host's byte order nor the
 * pointer's alignment matters, and writes bytes and addresses as lowercase hex text.
 */
#pragma once
// Little-endian field access for the device side's own packet code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

inline uint32_t getLe32(const uint8_t* p)
{
    // Widened before shifting: as a plain int, a top byte of 0x80 or more would be shifted into
    // the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t getLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline std::string hexString(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

inline std::string hexAddress(uint32_t v)
{
    char text[16];
    static const char digits[] = "0123456789abcdef";
    text[0] = '0';
    text[1] = 'x';
    // Highest digit first: i = 0 shifts by 28 and i = 7 by 0, which keeps leading zeros.
    for (int i = 0; i < 8; ++i)
        text[2 + i] = digits[(v >> (28 - 4 * i)) & 0x0F];
    return std::string(text, 10);
}

}  // namespace devsim
