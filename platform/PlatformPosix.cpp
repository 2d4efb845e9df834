/*
 * Implements the platform interface with POSIX sockets, the interface list and, for the rights
 * check, Linux's /proc. The socket methods are thin wrappers that leave the reason for a failed
 * system call in errno, where lastSocketError picks it up. Route rows are derived from the
 * interfaces rather than read from a routing table. The network object holds no data, so its state
 * is the caller's sockets and errno.
 */
#include "platform/Platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int netRawCapability = 13;   // CAP_NET_RAW
// All bits set, so the value is the same in host and network byte order.
constexpr uint32_t limitedBroadcast = 0xFFFFFFFFu;

// strerror_r comes in a GNU and an XSI flavour; take whichever the C library offers.
[[maybe_unused]] const char* pickText(const char* text, const char*)
{
    return text;
}

[[maybe_unused]] const char* pickText(int result, const char* buffer)
{
    // The XSI flavour returns 0 once it has filled the buffer; any other result becomes an empty
    // text.
    return result == 0 ? buffer : "";
}

sockaddr_in ipv4Address(uint32_t address)
{
    sockaddr_in socketAddress;
    std::memset(&socketAddress, 0, sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = 0;
    socketAddress.sin_addr.s_addr = address;
    return socketAddress;
}

bool setIntOption(Socket socket, int level, int name, int value)
{
    return ::setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) == 0;
}

// Linux has no route row per interface for the limited broadcast as Windows has; the interface
// list gives the same facts: every IPv4 interface that is up has a direct route for
// 255.255.255.255/32 through its own address.
class PosixNetwork : public Network {
public:
    // Sockets need no library start here, so this cannot fail.
    int startSocketLibrary() override { return 0; }

    int readRouteTable(std::vector<RouteRow>& rows) override
    {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return errno;
        // Rows are gathered aside and swapped in at the end, which leaves the caller's rows
        // untouched when the list cannot be read.
        std::vector<RouteRow> table;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // An entry may come without an address, so the null test must precede the family test.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP))
                continue;
            RouteRow row;
            row.destination = limitedBroadcast;
            row.mask = limitedBroadcast;
            // The interface's own address stands as next hop, already in network byte order.
            row.nextHop = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            row.type = directRouteType;
            table.push_back(row);
        }
        ::freeifaddrs(list);
        rows.swap(table);
        return 0;
    }

    Socket openRawUdpSocket() override
    {
        // The kernel writes the IP header, as IP_HDRINCL is not set, so a buffer to send begins
        // with the UDP header. SOCK_CLOEXEC keeps the descriptor out of programs started through
        // exec.
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        return fd < 0 ? invalidSocket : fd;
    }

    bool setBlocking(Socket socket) override
    {
        // Zero clears non-blocking mode.
        int nonBlocking = 0;
        return ::ioctl(static_cast<int>(socket), FIONBIO, &nonBlocking) == 0;
    }

    bool bindToAddress(Socket socket, uint32_t address) override
    {
        const sockaddr_in local = ipv4Address(address);
        return ::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }

    bool setBroadcast(Socket socket, bool on) override
    {
        return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
    }

    bool setTimeToLive(Socket socket, int hops) override
    {
        return setIntOption(socket, IPPROTO_IP, IP_TTL, hops);
    }

    bool sendTo(Socket socket, const uint8_t* data, int length, uint32_t destination) override
    {
        // A negative length would turn into a huge size_t in the cast below; setting errno lets
        // lastSocketError give the reason.
        if (length < 0) {
            errno = EINVAL;
            return false;
        }
        const sockaddr_in remote = ipv4Address(destination);
        const ssize_t sent = ::sendto(static_cast<int>(socket), data, static_cast<size_t>(length), 0,
                                      reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
        return sent == length;
    }

    void closeSocket(Socket socket) override
    {
        if (socket != invalidSocket)
            ::close(static_cast<int>(socket));
    }

    // Ask right after the failed call, since a later library call may overwrite errno. The value
    // is per thread.
    int lastSocketError() override { return errno; }

    std::string errorText(int errorNumber) override
    {
        char buffer[256] = {};
        // The return type of strerror_r selects the pickText overload. The GNU flavour may return
        // a string outside the buffer, so its pointer is used and not the buffer.
        const std::string text = pickText(::strerror_r(errorNumber, buffer, sizeof buffer), buffer);
        // The system text has no line end; one is added to match the form the interface promises.
        return text.empty() ? text : text + "\n";
    }
};

// The effective capability set as the kernel reports it for this process.
bool effectiveCapability(int capability)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is seven characters long, and the hexadecimal mask follows it after white
        // space that stoull skips.
        if (line.compare(0, 7, "CapEff:") != 0)
            continue;
        try {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            // Capability 13 is bit 13: a mask of 0x2000 shifted right by 13 leaves 1, so the right
            // is present.
            return (mask >> capability) & 1u;
        } catch (const std::exception&) {
            // stoull throws when there are no digits or the number does not fit; that counts as
            // not having the right.
            return false;
        }
    }
    // Also reached when the status file cannot be opened.
    return false;
}

}  // namespace

Network& systemNetwork()
{
    static PosixNetwork network;
    return network;
}

std::vector<LocalAddress> localAddresses()
{
    std::vector<LocalAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Interfaces that are down are included here, unlike in readRouteTable, but an entry
        // without a mask is skipped.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask)
            continue;
        LocalAddress local;
        local.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        local.mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        found.push_back(local);
    }
    ::freeifaddrs(list);
    return found;
}

bool hasRawSocketRights()
{
    return effectiveCapability(netRawCapability);
}

bool disableUdpConnectionReset(Socket)
{
    // Unconnected UDP sockets here never report an earlier send's ICMP error on a receive.
    return true;
}

}  // namespace platform
