// The POSIX platform layer against the kernel, in a namespace set up by platform-netns.sh:
// loopback plus the veth pair pa (10.79.0.1/24, up) and pb (no address, down).
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint32_t address(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(PlatformPosix, RouteRowsAreDirectLimitedBroadcastRoutesPerInterface)
{
    std::vector<platform::RouteRow> rows;
    ASSERT_EQ(platform::systemNetwork().readRouteTable(rows), 0);
    std::set<uint32_t> hops;
    for (const auto& r : rows) {
        EXPECT_EQ(r.destination, 0xFFFFFFFFu);
        EXPECT_EQ(r.mask, 0xFFFFFFFFu);
        EXPECT_EQ(r.type, platform::directRouteType);
        hops.insert(r.nextHop);
    }
    EXPECT_EQ(hops, (std::set<uint32_t>{address("127.0.0.1"), address("10.79.0.1")}));
}

TEST(PlatformPosix, RawSocketRightsAgreeWithTheKernel)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    const bool kernelAllows = fd >= 0;
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(platform::hasRawSocketRights(), kernelAllows);
    // The wrapper script says which case this run is, so a check that always agrees cannot pass.
    const char* expected = std::getenv("EXPECT_RAW_RIGHTS");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(platform::hasRawSocketRights(), std::string(expected) == "1");
}

TEST(PlatformPosix, RawSocketOptionsAndErrors)
{
    if (!platform::hasRawSocketRights())
        GTEST_SKIP() << "needs CAP_NET_RAW";
    platform::Network& net = platform::systemNetwork();
    const platform::Socket s = net.openRawUdpSocket();
    ASSERT_NE(s, platform::invalidSocket);
    EXPECT_TRUE(net.setBlocking(s));
    EXPECT_FALSE(net.bindToAddress(s, address("10.79.0.99")));
    EXPECT_EQ(net.lastSocketError(), EADDRNOTAVAIL);
    EXPECT_TRUE(net.bindToAddress(s, address("10.79.0.1")));
    EXPECT_TRUE(net.setBroadcast(s, true));
    EXPECT_TRUE(net.setTimeToLive(s, 1));
    int ttl = 0;
    socklen_t size = sizeof ttl;
    ASSERT_EQ(::getsockopt(static_cast<int>(s), IPPROTO_IP, IP_TTL, &ttl, &size), 0);
    EXPECT_EQ(ttl, 1);
    net.closeSocket(s);
}

TEST(PlatformPosix, ErrorTextsEndInALineEnd)
{
    EXPECT_EQ(platform::systemNetwork().errorText(EACCES), "Permission denied\n");
}

}  // namespace
