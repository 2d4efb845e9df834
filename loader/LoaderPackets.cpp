/*
 * Builds the loader's request packets and turns an error status into text. Each builder starts
 * from zeroed bytes, writes the signature and command, then the arguments from offset 4, and
 * appends the CRC last, once the bytes it covers are final.
 */
#include "loader/LoaderPackets.h"

#include "wire/Crc16.h"
#include "wire/LoaderErrors.h"
#include "wire/WireContract.h"
#include "log/LogStream.h"

#include <cstring>

namespace loaderpacket {

namespace {

void putHeader(uint8_t* packet, Command command)
{
    packet[0] = wire::requestSignature;
    packet[1] = command;
}

}  // namespace

ShortRequest shortRequest(Command command, uint32_t first, uint32_t second)
{
    // Bytes 2, 3 and 12 to 17 stay zero.
    ShortRequest packet{};
    putHeader(packet.data(), command);
    putU32(&packet[4], first);
    putU32(&packet[8], second);
    appendCrc(packet.data(), shortRequestSize);
    return packet;
}

LongRequest longRequest(Command command, uint32_t first, uint32_t second, uint32_t third, uint32_t fourth)
{
    LongRequest packet{};
    putHeader(packet.data(), command);
    putU32(&packet[4], first);
    putU32(&packet[8], second);
    putU32(&packet[12], third);
    putU32(&packet[16], fourth);
    appendCrc(packet.data(), longRequestSize);
    return packet;
}

std::vector<uint8_t> ramWriteRequest(uint32_t address, const uint8_t* data, uint32_t length)
{
    // The largest request is 1086 + 14 = 1100 bytes; callers must check for the empty result.
    if (length > maxRamWriteData)
        return {};
    std::vector<uint8_t> packet(length + ramWriteOverhead, 0);
    putHeader(packet.data(), cmdWriteRam);
    putU32(&packet[4], address);
    putU32(&packet[8], length);
    // A zero length still gives a 14-byte packet, and data may then be null.
    if (length > 0)
        std::memcpy(&packet[12], data, length);
    appendCrc(packet.data(), static_cast<int>(packet.size()));
    return packet;
}

}  // namespace loaderpacket

std::optional<std::string> reportLoaderError(const uint8_t* answer, const std::string& request)
{
    // Reads bytes 4 to 11, so the answer must hold at least 12.
    const uint32_t code = loaderpacket::getU32(answer + 4);
    if (code == 0)
        return std::nullopt;
    const std::string error =
        std::string(errorName(static_cast<uint8_t>(code & 0xFF))) + " (" + toHex(loaderpacket::getU32(answer + 8), 8) + ")";
    logStream() << "ERROR : " << error << "\n";
    return "the loader answered " + error + (request.empty() ? "" : " to " + request);
}
