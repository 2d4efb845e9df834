#pragma once
// What the extended broadcast needs from the operating system: the socket library, the IPv4
// route rows, raw UDP sockets with their options, error numbers with their texts, and the
// rights raw sockets need; and the one setting every UDP socket needs on Windows. One
// implementation per system; callers see only this header.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One row of the IPv4 forwarding table; addresses in network byte order, as the system gives them.
struct RouteRow {
    uint32_t destination = 0;
    uint32_t mask = 0;
    uint32_t nextHop = 0;
    uint32_t type = 0;
};

constexpr uint32_t directRouteType = 3;

using Socket = std::intptr_t;
constexpr Socket invalidSocket = -1;

// The operating system's sockets and route table, as one object so a test can stand in for a part.
class Network {
public:
    virtual ~Network() = default;

    // 0 on success, otherwise the error number.
    virtual int startSocketLibrary() = 0;
    // 0 with rows filled on success, otherwise the error number (rows untouched).
    virtual int readRouteTable(std::vector<RouteRow>& rows) = 0;

    // Every call below reports failure through lastSocketError().
    virtual Socket openRawUdpSocket() = 0;
    virtual bool setBlocking(Socket socket) = 0;
    // Address in network byte order, port 0.
    virtual bool bindToAddress(Socket socket, uint32_t address) = 0;
    virtual bool setBroadcast(Socket socket, bool on) = 0;
    virtual bool setTimeToLive(Socket socket, int hops) = 0;
    // Destination in network byte order; the whole buffer goes out as one datagram.
    virtual bool sendTo(Socket socket, const uint8_t* data, int length, uint32_t destination) = 0;
    virtual void closeSocket(Socket socket) = 0;

    virtual int lastSocketError() = 0;
    // The system's message text for an error number, as UTF-8 and ending in a line end, as
    // Windows gives it; empty when the system has none.
    virtual std::string errorText(int errorNumber) = 0;
};

// The process-wide instance for this system.
Network& systemNetwork();

// An IPv4 address of one of this machine's interfaces with its subnet mask, in network byte order.
struct LocalAddress {
    uint32_t address = 0;
    uint32_t mask = 0;
};
// Every interface's IPv4 addresses; empty when the system will not tell.
std::vector<LocalAddress> localAddresses();

// Whether this process may open raw sockets (on Windows: runs as administrator).
bool hasRawSocketRights();

// Windows reports an ICMP port-unreachable for an earlier send as a failure (WSAECONNRESET) of the
// next receive on an unconnected UDP socket; this switches that off for the socket (an open UDP
// socket's native handle). False when the system refused, with the reason in the socket library's
// last error. Nothing to do elsewhere (true).
bool disableUdpConnectionReset(Socket udpSocket);

}  // namespace platform
