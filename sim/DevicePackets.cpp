/*
 * Names loader commands, checks packet checksums and builds the answers. Each builder sizes a
 * zeroed frame, fills in little-endian fields from offset 4 and seals it last, so unset bytes are
 * zero and the checksum covers the final contents.
 */
#include "sim/DevicePackets.h"

#include "wire/Crc16.h"
#include "wire/WireContract.h"

namespace devsim {

std::string commandName(uint8_t command)
{
    switch (command) {
    case cmd::beginRamWrite: return "beginRamWrite";
    case cmd::writeRam: return "writeRam";
    case cmd::endRamWrite: return "endRamWrite";
    case cmd::startProgram: return "startProgram";
    case cmd::initFlash: return "initFlash";
    case cmd::eraseSector: return "eraseSector";
    case cmd::programFlash: return "programFlash";
    case cmd::finishFlash: return "finishFlash";
    case cmd::getCrc: return "getCrc";
    case cmd::getDeviceInfo: return "getDeviceInfo";
    case cmd::readRam: return "readRam";
    case cmd::disableWriteProtection: return "disableWriteProtection";
    case cmd::relay: return "relay";
    case cmd::startC28Core: return "startC28Core";
    case cmd::resetC28Core: return "resetC28Core";
    // An unknown command 99 becomes "cmd99".
    default: return "cmd" + std::to_string(command);
    }
}

size_t fixedRequestSize(uint8_t command)
{
    switch (command) {
    case cmd::initFlash:
    case cmd::eraseSector:
    case cmd::programFlash:
    case cmd::finishFlash:
        return longRequestSize;
    case cmd::writeRam:
    case cmd::relay:
        return 0;
    case cmd::beginRamWrite:
    case cmd::endRamWrite:
    case cmd::startProgram:
    case cmd::getCrc:
    case cmd::getDeviceInfo:
    case cmd::readRam:
    case cmd::disableWriteProtection:
    case cmd::startC28Core:
    case cmd::resetC28Core:
        return shortRequestSize;
    default:
        return 0;
    }
}

void sealPacket(Bytes& packet)
{
    // The packet must hold at least the two checksum bytes, or the subtraction wraps. Anything
    // changed after this call makes the checksum wrong.
    const uint16_t crc = crc16(packet.data(), uint16_t(packet.size() - 2));
    putLe16(packet.data() + packet.size() - 2, crc);
}

bool crcValid(const uint8_t* data, size_t length)
{
    // The lower limit keeps length - 2 from wrapping. The upper one fits the 16-bit length that
    // crc16 is given: 65537 bytes leave 65535 to check, and one more would be cut to 0 by the
    // cast.
    if (length < 2 || length > 0xFFFF + 2)
        return false;
    return crc16(data, uint16_t(length - 2)) == getLe16(data + length - 2);
}

namespace {
Bytes answerFrame(uint8_t type, size_t size)
{
    Bytes packet(size, 0);
    packet[0] = wire::answerSignature;
    packet[1] = type;
    return packet;
}
}  // namespace

Bytes statusAnswer(uint32_t code, uint32_t argument)
{
    Bytes packet = answerFrame(answerType::status, 20);
    putLe32(&packet[4], code);
    putLe32(&packet[8], argument);
    sealPacket(packet);
    return packet;
}

Bytes crcAnswer(uint32_t address, uint32_t byteCount, uint16_t crc)
{
    Bytes packet = answerFrame(answerType::crc, 20);
    putLe32(&packet[4], address);
    putLe32(&packet[8], byteCount);
    // This is the checksum being reported; the frame's own follows in the last two bytes, at
    // offset 18.
    putLe16(&packet[12], crc);
    sealPacket(packet);
    return packet;
}

Bytes deviceInfoAnswer(uint8_t devId, uint8_t modId, const std::string& description)
{
    // A longer description is cut, so the packet is at most 148 bytes: 16 before the text, 130 of
    // text and 2 of checksum. The text has no terminator; its length stands at offset 12.
    const size_t length = std::min(description.size(), maxDescriptionLength);
    Bytes packet = answerFrame(answerType::deviceInfo, 18 + length);
    packet[4] = devId;
    packet[8] = modId;
    putLe32(&packet[12], uint32_t(length));
    std::copy(description.begin(), description.begin() + long(length), packet.begin() + 16);
    sealPacket(packet);
    return packet;
}

Bytes ramDataAnswer(uint32_t address, const uint8_t* data, uint32_t length)
{
    // 12 bytes before the data and 2 of checksum, so 16 bytes of data make a packet of 30. The
    // length is not limited here; that is up to the caller.
    Bytes packet = answerFrame(answerType::ramData, 14 + length);
    putLe32(&packet[4], address);
    putLe32(&packet[8], length);
    std::copy(data, data + length, packet.begin() + 12);
    sealPacket(packet);
    return packet;
}

Bytes relayedAnswer(const Bytes& inner)
{
    // 8 bytes before the inner answer and 2 after it. A 20-byte status answer becomes 30 bytes and
    // keeps its own checksum inside the outer one.
    Bytes packet = answerFrame(answerType::relayed, inner.size() + 10);
    putLe32(&packet[4], uint32_t(inner.size()));
    std::copy(inner.begin(), inner.end(), packet.begin() + 8);
    sealPacket(packet);
    return packet;
}

}  // namespace devsim
