/*
 * Builds loader answers as byte vectors, so that a scripted responder sends exactly the bytes a
 * test wants. Each builder zero-fills a header, sets its fields with multi-byte values low byte
 * first, and ends in withCrc, so the contents must be complete before that call. Relaying wraps a
 * finished answer, its own CRC included, in a second header and CRC; unrelayed strips such an
 * outer layer from a request.
 */
#pragma once
// Crafted loader answers for the scripted responder, built field by field like a device would.

#include "wire/Crc16.h"
#include "tests/support/ScriptedResponder.h"

#include <string>

namespace loadertest {

using testsupport::Bytes;

inline void putU32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t getU32(const Bytes& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8
        | static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

inline Bytes withCrc(Bytes bytes)
{
    // appendCrc takes the full packet length, so room for the two CRC bytes is made first.
    bytes.resize(bytes.size() + 2);
    appendCrc(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

inline Bytes corrupted(Bytes bytes)
{
    // The CRC is left as it was, so it no longer matches; in a 20-byte status answer the flipped
    // bit is in byte 10, inside the argument.
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
}

inline Bytes statusAnswer(uint32_t code, uint32_t argument = 0, uint8_t type = 0xFF)
{
    Bytes bytes(18, 0);
    bytes[0] = 0xDA;
    bytes[1] = type;
    putU32(bytes, 4, code);
    putU32(bytes, 8, argument);
    return withCrc(bytes);
}

inline Bytes crcAnswer(uint16_t value)
{
    Bytes bytes(18, 0);
    bytes[0] = 0xDA;
    bytes[1] = 9;
    bytes[12] = static_cast<uint8_t>(value & 0xFF);
    bytes[13] = static_cast<uint8_t>(value >> 8);
    return withCrc(bytes);
}

inline Bytes deviceInfoAnswer(uint8_t devId, uint8_t modId, const std::string& text, uint32_t lengthField)
{
    Bytes bytes(16, 0);
    bytes[0] = 0xDA;
    bytes[1] = 11;
    bytes[4] = devId;
    bytes[8] = modId;
    // The length is written as given, not taken from text, so the two can be made to disagree.
    putU32(bytes, 12, lengthField);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return withCrc(bytes);
}

inline Bytes ramDataAnswer(const Bytes& data, uint32_t lengthField)
{
    Bytes bytes(12, 0);
    bytes[0] = 0xDA;
    putU32(bytes, 8, lengthField);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return withCrc(bytes);
}

// A relay answer around one inner answer, as the M3 loader returns it.
inline Bytes relayed(const Bytes& inner)
{
    Bytes bytes(8, 0);
    bytes[0] = 0xDA;
    bytes[1] = 18;
    putU32(bytes, 4, static_cast<uint32_t>(inner.size()));
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    return withCrc(bytes);
}

// The inner loader request inside a relay request.
inline Bytes unrelayed(const Bytes& relay)
{
    return Bytes(relay.begin() + 8, relay.end() - 2);
}

}  // namespace loadertest
