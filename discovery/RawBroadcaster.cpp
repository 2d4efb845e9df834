/*
 * Sends a payload as a UDP broadcast once per interface, with the UDP header built by hand. send
 * fills the shared datagram buffer, re-reads the route table and goes through its rows; each
 * suitable row gives an interface address, which gets a raw socket of its own. The checksum is set
 * last, just before each send. A failure is logged and ends the work for that interface only.
 */
#include "discovery/RawBroadcaster.h"

#include "discovery/UdpChecksum.h"
#include "wire/ByteOrder.h"
#include "wire/WireContract.h"
#include "log/LogStream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// A router does not forward a datagram with this value, so the query stays on the local network.
constexpr int timeToLive = 1;

// Address bytes as they lie in memory (network order), in dotted form.
uint32_t networkOrder(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // Going through bytes gives the same memory layout on any processor, so the result compares
    // directly with the route table's addresses.
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

std::string dotted(uint32_t address)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' + std::to_string(bytes[2]) + '.' +
           std::to_string(bytes[3]);
}

// Closes the socket on every way out of a send.
class SocketGuard {
public:
    // Takes over closing the socket; the network object must outlive it.
    SocketGuard(platform::Network& network, platform::Socket socket) : network(network), socket(socket) {}
    ~SocketGuard() { network.closeSocket(socket); }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;

private:
    platform::Network& network;
    platform::Socket socket;
};

}  // namespace

RawBroadcaster::RawBroadcaster(platform::Network& network)
    : network(network)
    , loopbackAddress(networkOrder(127, 0, 0, 1))
    , broadcastAddress(networkOrder(255, 255, 255, 255))
{
    // A failure is kept and logged, but does not stop construction.
    startupResult = network.startSocketLibrary();
    if (startupResult != 0)
        reportSocketError("WSAStartup", true);
}

void RawBroadcaster::send(const uint8_t* data, int length)
{
    // The upper limit protects the fixed buffer, and keeps the UDP length, at most 4096 + 8 =
    // 4104, within its 16-bit field.
    if (!data || length < 0 || length > maxPayload) {
        logStream() << "error: broadcast payload of " << length << " bytes is not sent (at most " << maxPayload
                    << ")\n";
        return;
    }
    const int udpLength = length + udpHeaderSize;
    // The buffer is reused between calls, so bytes of a longer earlier payload are cleared first.
    std::fill(datagram.begin(), datagram.end(), uint8_t(0));
    // The four header fields, big-endian: source port (0, none given), destination port, length of
    // header and payload, and checksum, left 0 until the interface is known. A 12-byte query gives
    // a length of 20.
    be::putU16(&datagram[0], 0);
    be::putU16(&datagram[2], wire::discoveryQueryPort);
    be::putU16(&datagram[4], static_cast<uint16_t>(udpLength));
    be::putU16(&datagram[6], 0);
    std::copy_n(data, length, datagram.begin() + udpHeaderSize);
    // Read for every send, so an interface that has come or gone since the last one is taken into
    // account.
    readRouteTable();
    sendOnAllInterfaces(datagram.data(), udpLength);
}

void RawBroadcaster::readRouteTable()
{
    const int error = network.readRouteTable(routeTable);
    if (error != 0) {
        logStream() << "error: GetIpForwardTable failed with error code: " << error << network.errorText(error);
    }
}

void RawBroadcaster::sendOnAllInterfaces(uint8_t* packet, int udpLength)
{
    // A copy, so a table re-read cannot change the rows under the loop.
    const std::vector<platform::RouteRow> rows = routeTable;
    for (const platform::RouteRow& row : rows) {
        if (row.destination != broadcastAddress || row.mask != broadcastAddress ||
            row.type != platform::directRouteType)
            continue;
        const uint32_t interfaceAddress = row.nextHop;
        // Loopback reaches no other machine, and 0 names no particular interface to bind to.
        if (interfaceAddress == loopbackAddress || interfaceAddress == 0)
            continue;
        sendOnInterface(interfaceAddress, packet, udpLength);
    }
}

void RawBroadcaster::sendOnInterface(uint32_t address, uint8_t* packet, int udpLength)
{
    logStream() << "resend: " << dotted(address) << "\n";
    const platform::Socket socket = network.openRawUdpSocket();
    if (socket == platform::invalidSocket) {
        reportSocketError("WSASocket", false);
        return;
    }
    // Created only once the socket is known to be valid, so each return below closes it and the
    // return above has nothing to close.
    SocketGuard guard(network, socket);
    if (!network.setBlocking(socket)) {
        reportSocketError("WSAIoctl(FIONBIO)", false);
        return;
    }
    // Ties the socket to this interface and makes its address the source, the same one the
    // checksum below is given.
    if (!network.bindToAddress(socket, address)) {
        reportSocketError("bind", false);
        return;
    }
    if (!network.setBroadcast(socket, true)) {
        reportSocketError("setsockopt(SO_BROADCAST)", false);
        return;
    }
    if (!network.setTimeToLive(socket, timeToLive)) {
        reportSocketError("setsockopt(IP_TTL)", false);
        return;
    }
    // A UDP checksum also covers the source and destination addresses, so the value made for one
    // interface does not fit the next and is worked out again for each.
    udpChecksum(packet, udpLength, address, broadcastAddress);
    if (!network.sendTo(socket, packet, udpLength, broadcastAddress))
        reportSocketError("WSASend", false);
}

// `fatal` only changes the wording of the log line; control returns to the caller either way.
void RawBroadcaster::reportSocketError(const char* label, bool fatal)
{
    // Taken first: writing the log may disturb the error number.
    const int error = network.lastSocketError();
    std::string text = network.errorText(error);
    if (text.empty())
        text = "(cannot format error message)";
    logStream() << (fatal ? "fatal " : "") << "socket error: " << label << "failed with error code" << error
                << text;
}
