// The Win32 platform layer against Winsock (under Wine in CI), on loopback only.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t address(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

int intOption(platform::Socket s, int level, int name)
{
    // The start value differs from the expected 1, so a call that succeeds without writing the
    // option cannot pass.
    DWORD value = 0xFFFF;
    int size = sizeof value;
    if (getsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<char*>(&value), &size) != 0)
        return -1;
    return static_cast<int>(value);
}

// A plain UDP socket on 127.0.0.1 with an ephemeral port and a receive time-out.
class LoopbackReceiver {
public:
    // A failure does not throw but leaves bound_ false, so a test should check bound() before it
    // relies on the port.
    LoopbackReceiver()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address("127.0.0.1");
        bound_ = socket_ != INVALID_SOCKET && ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        // The bind asked for port 0, so the number the system chose is known only by asking the
        // socket.
        int length = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        // A lost datagram then ends the wait after two seconds instead of hanging the test.
        const DWORD timeoutMs = 2000;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    }
    ~LoopbackReceiver() { ::closesocket(socket_); }
    // A copy would close the same socket a second time.
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // The next datagram's bytes; empty after the time-out.
    std::vector<uint8_t> receive()
    {
        std::vector<uint8_t> buffer(2048);
        const int n = ::recv(socket_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
        // An error, a time-out and a datagram without data all come out as an empty vector;
        // callers cannot tell them apart.
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool bound_ = false;
    uint16_t port_ = 0;
};

class PlatformWin32 : public ::testing::Test {
protected:
    // Winsock must be started before any socket call, including the direct ones in these tests. A
    // fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(net.startSocketLibrary(), 0); }

    platform::Network& net = platform::systemNetwork();
};

TEST_F(PlatformWin32, RouteTableHoldsTheDirectRoutes)
{
    std::vector<platform::RouteRow> rows;
    ASSERT_EQ(net.readRouteTable(rows), 0);
    ASSERT_FALSE(rows.empty());
    // One direct row is enough, because the other rows depend on the machine's own network set-up.
    bool direct = false;
    for (const auto& r : rows)
        direct = direct || r.type == platform::directRouteType;
    EXPECT_TRUE(direct) << "no row of type 3 among " << rows.size();
}

// The whole raw send path, as the extended broadcast uses it, aimed at a loopback port.
TEST_F(PlatformWin32, RawUdpDatagramReachesALoopbackPort)
{
    const platform::Socket raw = net.openRawUdpSocket();
    // Windows refuses raw sockets to a process without administrator rights, which is no fault of
    // the layer.
    if (raw == platform::invalidSocket)
        GTEST_SKIP() << "no raw sockets here (error " << net.lastSocketError() << ")";
    LoopbackReceiver receiver;
    ASSERT_TRUE(receiver.bound());

    EXPECT_TRUE(net.setBlocking(raw));
    // 198.51.100.1 is a documentation address, never one of this machine's.
    EXPECT_FALSE(net.bindToAddress(raw, address("198.51.100.1")));
    // Read straight after the failed call, as a later socket call may replace the error. The
    // failed bind leaves the socket unbound, so the next one can succeed.
    EXPECT_EQ(net.lastSocketError(), WSAEADDRNOTAVAIL);
    ASSERT_TRUE(net.bindToAddress(raw, address("127.0.0.1")));
    EXPECT_TRUE(net.setBroadcast(raw, true));
    EXPECT_EQ(intOption(raw, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_TRUE(net.setTimeToLive(raw, 1));
    EXPECT_EQ(intOption(raw, IPPROTO_IP, IP_TTL), 1);

    const std::string payload = "kelvane raw";
    // A raw UDP socket adds only the IP header, so the packet starts with its own 8-byte UDP
    // header. The 11 payload bytes make the length field 19; the source port stays 0, meaning
    // none.
    std::vector<uint8_t> packet(8 + payload.size(), 0);
    const uint16_t length = static_cast<uint16_t>(packet.size());
    // Header fields go high byte first: port 50000 (0xC350) is stored as C3, 50.
    packet[2] = static_cast<uint8_t>(receiver.port() >> 8);
    packet[3] = static_cast<uint8_t>(receiver.port());
    packet[4] = static_cast<uint8_t>(length >> 8);
    packet[5] = static_cast<uint8_t>(length);   // checksum 0: none, valid for UDP over IPv4
    std::memcpy(packet.data() + 8, payload.data(), payload.size());
    // No port is passed here; the one in the UDP header decides which socket gets the datagram.
    ASSERT_TRUE(net.sendTo(raw, packet.data(), static_cast<int>(packet.size()), address("127.0.0.1")))
        << net.lastSocketError();
    const std::vector<uint8_t> got = receiver.receive();
    // The receiver is an ordinary UDP socket, so the system has removed the header and only the
    // payload arrives.
    EXPECT_EQ(std::string(got.begin(), got.end()), payload);

    EXPECT_FALSE(net.sendTo(raw, packet.data(), -1, address("127.0.0.1")));
    EXPECT_EQ(net.lastSocketError(), WSAEINVAL);
    net.closeSocket(raw);
    // The closed handle is used on purpose. No socket may be opened in between, or its number
    // could be reused and the call succeed.
    EXPECT_FALSE(net.setBroadcast(raw, true));
    EXPECT_EQ(net.lastSocketError(), WSAENOTSOCK);
}

TEST_F(PlatformWin32, ErrorTextsComeFromTheSystemAndEndInALineEnd)
{
    const std::string text = net.errorText(ERROR_ACCESS_DENIED);
    // Must be fatal: with a shorter text, size() - 2 would wrap round and substr would throw.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(net.errorText(0x2FFFFFFF), "") << "a number without a system text";
}

// With the reset reports off, a receive after a send to a closed port waits out its time-out
// instead of failing at once (Wine never reports the reset; Windows does without the switch).
TEST_F(PlatformWin32, UdpSocketsWaitOutTheirTimeOutAfterAnUnreachablePort)
{
    // A port the system has just handed out and got back, so most likely nobody listens on it.
    uint16_t closedPort = 0;
    {
        LoopbackReceiver gone;
        closedPort = gone.port();
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(platform::disableUdpConnectionReset(static_cast<platform::Socket>(s)));
    const DWORD timeoutMs = 300;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address("127.0.0.1");
    to.sin_port = htons(closedPort);
    ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    Sleep(50);   // lets the ICMP answer arrive first
    char buffer[16];
    // The clock starts after the sleep, so those 50 ms do not count towards the wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // The limit is below the 300 ms time-out to allow for coarse timers, yet far above an
    // immediate failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ::closesocket(s);
}

}  // namespace
