/*
 * Builds the discovery query and takes replies apart, working on plain byte buffers. The two
 * directions differ in magic byte and layout, and the offsets below hold the positions this code
 * uses.
 */
#include "discovery/DiscoveryPackets.h"

#include "wire/ByteOrder.h"
#include "wire/WireContract.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t magicSize = 4;
constexpr std::size_t queryNameOffset = 8;
constexpr std::size_t replySerialOffset = 4;
constexpr std::size_t replyAddressOffset = 8;

}  // namespace

std::vector<uint8_t> buildDiscoveryQuery(const char* deviceName)
{
    const std::size_t nameLength = deviceName ? std::strlen(deviceName) : 0;
    // The zero fill supplies both the gap after the magic and the closing NUL. A three-letter name
    // gives 8 + 3 + 1 = 12 bytes; a null name counts as empty and gives 9.
    std::vector<uint8_t> query(queryNameOffset + nameLength + 1, 0);
    std::fill_n(query.begin(), magicSize, wire::discoveryQueryMagicByte);
    std::copy_n(deviceName ? deviceName : "", nameLength, query.begin() + queryNameOffset);
    return query;
}

bool parseDiscoveryReply(const uint8_t* data, std::size_t length, DiscoveryReply& reply)
{
    // Comes before any read: the fixed offsets below rely on it, and it keeps the name's start
    // from lying past `end`. On either false return `reply` is untouched.
    if (!data || length < static_cast<std::size_t>(wire::discoveryReplyHeaderSize))
        return false;
    if (!std::all_of(data, data + magicSize, [](uint8_t b) { return b == wire::discoveryReplyMagicByte; }))
        return false;
    reply.serialNumber = le::getU32(data + replySerialOffset);
    // Stored little-endian with the first dotted part as the most significant byte.
    const uint8_t* address = data + replyAddressOffset;
    reply.ipText = std::to_string(address[3]) + '.' + std::to_string(address[2]) + '.' +
                   std::to_string(address[1]) + '.' + std::to_string(address[0]);
    const uint8_t* name = data + wire::discoveryReplyHeaderSize;
    const uint8_t* end = data + length;
    // Without a NUL the name runs to the end of the datagram; a reply of just the header gives an
    // empty name.
    reply.name.assign(name, std::find(name, end, uint8_t(0)));
    return true;
}
