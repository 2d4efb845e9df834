// The broadcaster's choice of interfaces, its system call order and its failure reports, against
// a recording stand-in for the operating system. The wire itself is checked in the LAN tests.
#include "discovery/RawBroadcaster.h"

#include "log/LogStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Global because the log hook is a plain function without an object of its own. The fixture
// empties it before each test.
std::string logged;
void captureLog(const std::string& text)
{
    logged += text;
}

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Serves as the limited broadcast address and also as the mask of a route to a single address.
const uint32_t all = address(255, 255, 255, 255);

// The values are in the order of the fields. Type 3 is a direct route, type 4 an indirect one.
platform::RouteRow row(uint32_t destination, uint32_t mask, uint32_t nextHop, uint32_t type)
{
    platform::RouteRow r;
    r.destination = destination;
    r.mask = mask;
    r.nextHop = nextHop;
    r.type = type;
    return r;
}

// The numeric value goes into the simulated error code: a failing `Bind` gives 10000 + 2 = 10002,
// so each step can be told apart in the log.
enum Step { Open, Blocking, Bind, Broadcast, Ttl, Send, NoStep };

// What was done to one socket. A field keeps its default if its call failed or never came.
struct Sent {
    uint32_t boundTo = 0;
    bool blocking = false, broadcast = false, closed = false;
    int ttl = 0;
    uint32_t destination = 0;
    std::vector<uint8_t> bytes;
};

// Stands in for the operating system: the test fills in the route table and the wanted failure,
// then reads the calls from `sockets`. A handle is 100 plus the index in that vector, so each call
// finds its record again.
class RecordingNetwork : public platform::Network {
public:
    std::vector<platform::RouteRow> table;
    int routeError = 0;
    int startError = 0;
    Step failStep = NoStep;
    int failSocket = -1;          // index of the socket whose failStep fails
    std::string text = "Some reason.\r\n";
    std::vector<Sent> sockets;
    int error = 0;
    int opened = 0;

    int startSocketLibrary() override { return startError; }
    int readRouteTable(std::vector<platform::RouteRow>& rows) override
    {
        // On an error `rows` is left untouched, so the caller cannot mistake an empty result for a
        // table.
        if (routeError)
            return routeError;
        rows = table;
        return 0;
    }
    platform::Socket openRawUdpSocket() override
    {
        // `opened` counts attempts, failed ones included. A failed open adds no record, so the
        // next socket still gets handle 100.
        if (fails(Open, opened++))
            return platform::invalidSocket;
        sockets.emplace_back();
        return 100 + static_cast<int>(sockets.size()) - 1;
    }
    bool setBlocking(platform::Socket s) override { return step(Blocking, s, [](Sent& x) { x.blocking = true; }); }
    bool bindToAddress(platform::Socket s, uint32_t a) override
    {
        return step(Bind, s, [a](Sent& x) { x.boundTo = a; });
    }
    bool setBroadcast(platform::Socket s, bool on) override
    {
        return step(Broadcast, s, [on](Sent& x) { x.broadcast = on; });
    }
    bool setTimeToLive(platform::Socket s, int hops) override
    {
        return step(Ttl, s, [hops](Sent& x) { x.ttl = hops; });
    }
    bool sendTo(platform::Socket s, const uint8_t* d, int n, uint32_t to) override
    {
        return step(Send, s, [=](Sent& x) {
            x.destination = to;
            // Copied, because the buffer belongs to the caller and may be gone when the test looks
            // at it.
            x.bytes.assign(d, d + n);
        });
    }
    // `at` throws for a handle outside the recorded range, so closing a socket that was never
    // opened would break the test.
    void closeSocket(platform::Socket s) override { sockets.at(static_cast<size_t>(s - 100)).closed = true; }
    int lastSocketError() override { return error; }
    std::string errorText(int) override { return text; }

private:
    bool fails(Step s, int index)
    {
        if (s == failStep && index == failSocket) {
            // The error is set only when a step fails, as the code under test asks for it after a
            // failed call.
            error = 10000 + s;
            return true;
        }
        return false;
    }
    template <typename F>
    bool step(Step s, platform::Socket socket, F record)
    {
        const int index = static_cast<int>(socket - 100);
        if (fails(s, index))
            return false;
        // Reached only on success, so the record shows what took effect rather than what was
        // tried.
        record(sockets.at(static_cast<size_t>(index)));
        return true;
    }
};

const std::vector<uint8_t> query = {0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 0};

class RawBroadcasterTest : public testing::Test {
protected:
    void SetUp() override
    {
        logged.clear();
        setLogTextHook(captureLog);
        network.table = {row(all, all, address(192, 168, 1, 10), 3), row(all, all, address(10, 0, 0, 5), 3)};
    }
    void TearDown() override { setLogTextHook(nullptr); }
    void send() { broadcaster().send(query.data(), static_cast<int>(query.size())); }
    // Created on first use, so a test can set up `network`, a start-up error included, before the
    // broadcaster is constructed. Later sends use the same object, which the route table test
    // relies on.
    RawBroadcaster& broadcaster()
    {
        if (!sender)
            sender = std::make_unique<RawBroadcaster>(network);
        return *sender;
    }

    // Declared before `sender`, so it is destroyed after the broadcaster that refers to it.
    RecordingNetwork network;
    std::unique_ptr<RawBroadcaster> sender;
};

// Five of the seven rows each miss one condition: a loopback or zero next hop, an indirect type,
// another mask, another destination. Only the two remaining ones may get a socket.
TEST_F(RawBroadcasterTest, OnlyDirectLimitedBroadcastRoutesOfRealInterfacesInTableOrder)
{
    network.table = {
        row(all, all, address(127, 0, 0, 1), 3),
        row(all, all, address(0, 0, 0, 0), 3),
        row(all, all, address(10, 0, 0, 5), 3),
        row(all, all, address(172, 16, 0, 1), 4),                       // indirect
        row(all, address(255, 255, 255, 0), address(172, 16, 0, 2), 3),  // other mask
        row(address(10, 0, 0, 255), all, address(172, 16, 0, 3), 3),     // subnet broadcast
        row(all, all, address(192, 168, 1, 10), 3),
    };
    send();
    EXPECT_EQ(logged, "resend: 10.0.0.5\nresend: 192.168.1.10\n");
    ASSERT_EQ(network.sockets.size(), 2u);
    EXPECT_EQ(network.sockets[0].boundTo, address(10, 0, 0, 5));
    EXPECT_EQ(network.sockets[1].boundTo, address(192, 168, 1, 10));
    for (const Sent& s : network.sockets) {
        EXPECT_TRUE(s.blocking && s.broadcast && s.closed);
        EXPECT_EQ(s.ttl, 1);
        EXPECT_EQ(s.destination, all);
        // 8 bytes of UDP header and 9 of query. The header starts with source port 0, destination
        // port 0x2B5C = 11100 and length 0x0011 = 17.
        ASSERT_EQ(s.bytes.size(), 17u);
        EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 6),
                  (std::vector<uint8_t>{0x00, 0x00, 0x2B, 0x5C, 0x00, 0x11}));
        EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin() + 8, s.bytes.end()), query);
    }
    // The checksum belongs to each interface's source address.
    EXPECT_EQ(network.sockets[0].bytes[6] << 8 | network.sockets[0].bytes[7], 0x12B4);
    EXPECT_EQ(network.sockets[1].bytes[6] << 8 | network.sockets[1].bytes[7], 0x5B06);
}

// Pairs the step that fails with the label expected for it in the log.
class FailingStep : public RawBroadcasterTest, public testing::WithParamInterface<std::pair<Step, const char*>> {};

TEST_P(FailingStep, IsLoggedWithItsLabelAndTheNextInterfaceIsServed)
{
    network.failStep = GetParam().first;
    network.failSocket = 0;
    send();
    const std::string report = std::string("socket error: ") + GetParam().second + "failed with error code" +
                               std::to_string(10000 + GetParam().first) + "Some reason.\r\n";
    // The failing interface is announced before its error is logged, and the second one follows as
    // usual. The report ends its line only through the system's own text.
    EXPECT_EQ(logged, "resend: 192.168.1.10\n" + report + "resend: 10.0.0.5\n");
    ASSERT_FALSE(network.sockets.empty());
    const Sent& second = network.sockets.back();
    EXPECT_EQ(second.boundTo, address(10, 0, 0, 5));
    EXPECT_EQ(second.bytes.size(), 17u);
    for (const Sent& s : network.sockets)
        EXPECT_TRUE(s.closed);
    // A failed open leaves no record, so only the second interface shows up; every other failure
    // happens on a socket that exists and must still be closed.
    EXPECT_EQ(network.sockets.size(), GetParam().first == Open ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStep,
                         testing::Values(std::make_pair(Open, "WSASocket"),
                                         std::make_pair(Blocking, "WSAIoctl(FIONBIO)"),
                                         std::make_pair(Bind, "bind"),
                                         std::make_pair(Broadcast, "setsockopt(SO_BROADCAST)"),
                                         std::make_pair(Ttl, "setsockopt(IP_TTL)"),
                                         std::make_pair(Send, "WSASend")));

TEST_F(RawBroadcasterTest, UnreadableRouteTableKeepsTheLastGoodOne)
{
    network.routeError = 87;
    send();
    EXPECT_TRUE(network.sockets.empty()) << "no table yet, nothing to send on";
    EXPECT_EQ(logged, "error: GetIpForwardTable failed with error code: 87Some reason.\r\n");

    network.routeError = 0;
    send();
    // Emptied so that sockets from the third send can only come from the table remembered from the
    // second. Two successful sends on two interfaces make the four sockets below.
    network.table.clear();
    network.routeError = 87;
    logged.clear();
    send();
    EXPECT_EQ(network.sockets.size(), 4u);
    EXPECT_EQ(logged, "error: GetIpForwardTable failed with error code: 87Some reason.\r\n"
                      "resend: 192.168.1.10\nresend: 10.0.0.5\n");
}

// The error does not stop the broadcast: both interfaces are still served. With an empty system
// text a fixed phrase takes its place, without a line break, so the next entry follows directly.
TEST_F(RawBroadcasterTest, FailedStartUpIsFatalInTheLogOnly)
{
    network.startError = 10091;
    network.error = 10091;
    network.text.clear();
    send();
    EXPECT_EQ(logged, "fatal socket error: WSAStartupfailed with error code10091(cannot format error message)"
                      "resend: 192.168.1.10\nresend: 10.0.0.5\n");
}

TEST_F(RawBroadcasterTest, PayloadLimits)
{
    const std::vector<uint8_t> largest(RawBroadcaster::maxPayload, 0x5A);
    broadcaster().send(largest.data(), static_cast<int>(largest.size()));
    ASSERT_EQ(network.sockets.size(), 2u);
    EXPECT_EQ(network.sockets[0].bytes.size(), largest.size() + 8);
    // The length field includes the 8-byte header, so 4104 means a largest payload of 4096 bytes.
    // It is stored high byte first, as 0x10 0x08.
    EXPECT_EQ(network.sockets[0].bytes[4] << 8 | network.sockets[0].bytes[5], 4104);

    const std::vector<uint8_t> tooLarge(RawBroadcaster::maxPayload + 1, 0x5A);
    broadcaster().send(tooLarge.data(), static_cast<int>(tooLarge.size()));
    broadcaster().send(query.data(), -1);
    // Still the two sockets of the first send: a payload one byte too large and a negative length
    // are both refused before a socket is opened.
    EXPECT_EQ(network.sockets.size(), 2u);
}

}  // namespace
