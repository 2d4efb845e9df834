/*
 * Computes the checksum a byte at a time from two tables, one for each half of the CRC. checkCrc
 * and appendCrc both run crc16 over all but the last two bytes and agree on the low byte first, so
 * a packet closed by one passes the other.
 */
#include "wire/Crc16.h"

#include <array>
#include <vector>

namespace {

// The Modbus two-table form, derived once from the reflected polynomial.
struct Tables {
    std::array<uint8_t, 256> hi{};
    std::array<uint8_t, 256> lo{};
    Tables()
    {
        // Entry 1 works out as 0xC0C1, giving lo[1] = 0xC1 and hi[1] = 0xC0.
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
            lo[i] = static_cast<uint8_t>(crc & 0xFF);
            hi[i] = static_cast<uint8_t>(crc >> 8);
        }
    }
};

const Tables& tables()
{
    // Built on the first call, and only once even if threads race to it.
    static const Tables t;
    return t;
}

}  // namespace

uint16_t crc16(const uint8_t* data, uint16_t length)
{
    const Tables& t = tables();
    uint8_t first = 0xFF;   // goes out first on the wire
    uint8_t second = 0xFF;
    for (uint16_t i = 0; i < length; ++i) {
        // A single 0xFF byte gives index 0, leaving first at 0xFF and second at 0: CRC 0x00FF.
        const uint8_t index = static_cast<uint8_t>(data[i] ^ first);
        first = static_cast<uint8_t>(t.lo[index] ^ second);
        second = t.hi[index];
    }
    return static_cast<uint16_t>(second << 8 | first);
}

bool checkCrc(const uint8_t* packet, int length)
{
    if (length < 2)
        return false;
    const uint16_t stored = static_cast<uint16_t>(packet[length - 2] | packet[length - 1] << 8);
    return stored == crc16(packet, static_cast<uint16_t>(length - 2));
}

void appendCrc(uint8_t* packet, int length)
{
    if (length < 2)
        return;
    const uint16_t crc = crc16(packet, static_cast<uint16_t>(length - 2));
    packet[length - 2] = static_cast<uint8_t>(crc & 0xFF);
    packet[length - 1] = static_cast<uint8_t>(crc >> 8);
}

uint16_t erasedCrc(uint16_t length)
{
    const std::vector<uint8_t> erased(length, 0xFF);
    return crc16(erased.data(), length);
}
