/*
 * Turns a HexContent into Intel HEX text. hexText fixes the order of the records and splits the
 * sections, while record formats one line with its length, address, type and checksum. Sections
 * come in ascending address order because they sit in a map, and the current upper address half
 * carries over from one section to the next, so a type-04 record appears just when it changes.
 */
#include "sim/fwgen/HexWriter.h"

#include <cstdio>

namespace fwgen {

namespace {
constexpr size_t recordBytes = 32;

std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t length)
{
    std::string line = ":";
    char pair[3];
    uint8_t sum = 0;
    auto put = [&](uint8_t byte) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        line += pair;
        sum = uint8_t(sum + byte);
    };
    put(uint8_t(length));
    put(uint8_t(address >> 8));
    put(uint8_t(address));
    put(type);
    for (size_t i = 0; i < length; ++i)
        put(data[i]);
    // The two's complement makes the bytes of a record add up to zero modulo 256: the end record
    // sums to 1 and so ends in FF.
    put(uint8_t(-sum));
    return line + "\r\n";
}
}  // namespace

std::string hexText(const HexContent& content)
{
    std::string text;
    if (content.identity >= 0) {
        const uint8_t id[2] = {uint8_t(content.identity), uint8_t(content.identity >> 8)};
        text += record(0x06, 0, id, 2);
    }
    // No address has the upper half -1, so the first non-empty section gets a type-04 record, even
    // at address zero.
    int upper = -1;
    for (const auto& [start, bytes] : content.sections) {
        for (size_t offset = 0; offset < bytes.size();) {
            const uint32_t address = start + uint32_t(offset);
            if (int(address >> 16) != upper) {
                upper = int(address >> 16);
                const uint8_t value[2] = {uint8_t(upper >> 8), uint8_t(upper)};
                text += record(0x04, 0, value, 2);
            }
            // A record never crosses a 64 KiB boundary.
            size_t length = std::min(recordBytes, bytes.size() - offset);
            length = std::min<size_t>(length, 0x10000 - (address & 0xFFFF));
            text += record(0x00, uint16_t(address), bytes.data() + offset, length);
            offset += length;
        }
    }
    if (content.startAddress) {
        const uint32_t s = content.startAddress;
        const uint8_t value[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
        text += record(0x05, 0, value, 4);
    }
    text += record(0x01, 0, nullptr, 0);
    return text;
}

}  // namespace fwgen
