/*
 * Runs the UDP channel against a scripted peer on the loopback interface and checks what receive
 * returns, which bytes of the caller's buffer change and which datagrams are dropped. The fixture
 * first sends "hi", because the peer learns the channel's port from that datagram; the peer's
 * request count is therefore 1 when a test body begins, while its sent count is still 0. In these
 * tests receive returns the number of bytes delivered, and 0 when nothing was delivered within the
 * limit.
 */
#include "link/AsioUdpDataChannel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedResponder.h"
#include "tests/support/Wine.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

using testsupport::Bytes;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::ScriptedResponder;
using Clock = std::chrono::steady_clock;

namespace {

// A send on a closed socket fails with the system's bad-descriptor error (EBADF, on Windows
// WSAEBADF), logged in the system's words with where the datagram was going.
std::string closedSocketError(uint16_t port)
{
    // The system category makes message() return the platform's own wording, so the expected text
    // follows the machine the test runs on.
    const boost::system::error_code error(boost::asio::error::bad_descriptor, boost::system::system_category());
    return "UDP send to 127.0.0.1 port " + std::to_string(port) + " failed: " + error.message();
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Byte i is first + i modulo 256: pattern(4) is 1, 2, 3, 4, and in a 1500-byte pattern index 255
// wraps to 0. Neighbouring bytes differ, so shifted data shows up in a comparison.
Bytes pattern(size_t n, uint8_t first = 1)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A channel to a loopback peer that has already heard from it, so the peer can send unasked.
class UdpChannel : public ::testing::Test {
protected:
    // The last step matters: sendToPeer has no destination until the peer has seen a datagram, so
    // the test body must not start before "hi" has arrived.
    void SetUp() override
    {
        channel = std::make_unique<AsioUdpDataChannel>("127.0.0.1", peer.port());
        ASSERT_TRUE(channel->open());
        const Bytes hello{'h', 'i'};
        ASSERT_TRUE(channel->send(hello.data(), static_cast<int>(hello.size())));
        ASSERT_TRUE(peer.waitForRequests(1));
    }
    // totalSent counts datagrams since the peer was created, not those of this call, so a third
    // call passes 3. A failed ASSERT leaves this helper but not the calling test, which then runs
    // on to its own checks.
    void peerSends(const Bytes& bytes, size_t totalSent)
    {
        peer.sendToPeer(bytes);
        ASSERT_TRUE(peer.waitForSent(totalSent));
    }

    // Declared before the channel, so the peer outlives it: members are destroyed in reverse
    // order.
    ScriptedResponder peer;
    std::unique_ptr<AsioUdpDataChannel> channel;
};

}  // namespace

TEST_F(UdpChannel, RoundTripAndName)
{
    EXPECT_EQ(channel->name(), "AsioUdpChannel");
    EXPECT_EQ(peer.requests().at(0), (Bytes{'h', 'i'}));
    peerSends(pattern(20), 1);
    Bytes buffer(64, 0);
    EXPECT_EQ(channel->receive(buffer.data(), 64, 1000), 20);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), pattern(20));
}

TEST_F(UdpChannel, OpenTwiceKeepsTheOneSocket)
{
    // A second socket would be given a port of its own by the system, so an unchanged sender port
    // shows that the second open() kept the first socket.
    const uint16_t port = peer.lastPeerPort();
    EXPECT_TRUE(channel->open());
    const Bytes again{'x'};
    ASSERT_TRUE(channel->send(again.data(), 1));
    ASSERT_TRUE(peer.waitForRequests(2));
    EXPECT_EQ(peer.lastPeerPort(), port);
}

TEST_F(UdpChannel, TimeOutThenLateDatagramGoesToTheNextReceiveNotTheOldBuffer)
{
    // The 0xEE fill stands out from the pattern's 1 to 10, and the buffer stays in scope so that a
    // late write into it can be seen.
    Bytes abandoned(32, 0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(channel->receive(abandoned.data(), 32, 100), 0);
    const auto waited = msSince(start);
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, 2000);

    peerSends(pattern(10), 1);
    // Gives a receive that was left pending the time to write into the old buffer; without the
    // pause the next check could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(abandoned, Bytes(32, 0xEE)) << "a cancelled receive wrote into the caller's buffer";

    Bytes next(32, 0);
    EXPECT_EQ(channel->receive(next.data(), 32, 1000), 10);
    EXPECT_EQ(Bytes(next.begin(), next.begin() + 10), pattern(10));
}

TEST_F(UdpChannel, ReceiveWithoutTimeLimitWaitsForTheDatagram)
{
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peer.sendToPeer(pattern(5));
    });
    Bytes buffer(16, 0);
    const auto start = Clock::now();
    // A limit of 0 means no limit, so the datagram is what ends this call. The thread starts its
    // 150 ms sleep before the clock is read, which is why slightly less than 150 is accepted
    // below.
    EXPECT_EQ(channel->receive(buffer.data(), 16, 0), 5);
    EXPECT_GE(msSince(start), 140);
    late.join();
}

struct SizeCase {
    const char* name;
    size_t datagram;
    int capacity;
    int timeoutMs;
    // Both the value receive must return and the number of leading bytes that must have been
    // written.
    int expected;
};

class UdpDatagramSize : public UdpChannel, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UdpDatagramSize, OverLongFailsWithTimeOutAndIsCutWithout)
{
    const SizeCase& c = GetParam();
    // Windows reports how much of a cut datagram it copied; Wine (8) leaves that count unset.
    if (c.timeoutMs == 0 && c.datagram > static_cast<size_t>(c.capacity) && testsupport::runningUnderWine())
        GTEST_SKIP() << "Wine does not report the length of a cut datagram";
    peerSends(pattern(c.datagram), 1);
    // Eight guard bytes follow the capacity. For 30 bytes into 20 with a limit, all 28 bytes must
    // stay 0xEE; without a limit the first 20 hold the pattern and the last 8 stay 0xEE.
    Bytes buffer(static_cast<size_t>(c.capacity) + 8, 0xEE);
    EXPECT_EQ(channel->receive(buffer.data(), c.capacity, c.timeoutMs), c.expected);
    Bytes expected(buffer.size(), 0xEE);
    const Bytes sent = pattern(c.datagram);
    std::copy(sent.begin(), sent.begin() + c.expected, expected.begin());
    EXPECT_EQ(buffer, expected) << "bytes beyond the result or the capacity were touched";
}

INSTANTIATE_TEST_SUITE_P(Sizes, UdpDatagramSize,
                         ::testing::Values(SizeCase{"OverLongWithTimeOut", 30, 20, 500, 0},
                                           SizeCase{"OneByteTooLongWithTimeOut", 21, 20, 500, 0},
                                           SizeCase{"ExactlyCapacity", 20, 20, 500, 20},
                                           SizeCase{"OverLongWithoutTimeLimit", 30, 20, 0, 20},
                                           SizeCase{"LargeDatagram", 1500, 1500, 500, 1500},
                                           SizeCase{"EmptyDatagram", 0, 20, 500, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpChannel, DiscardPendingDropsOnlyWhatIsQueued)
{
    peerSends(pattern(4), 1);
    peerSends(Bytes{}, 2);
    peerSends(pattern(1500), 3);
    // The result counts datagrams, not bytes. The empty one in the middle counts too and must not
    // be taken for the end of the queue, which would leave the 1500-byte one behind.
    EXPECT_EQ(channel->discardPending(), 3);
    EXPECT_EQ(channel->discardPending(), 0);
    Bytes buffer(16, 0);
    EXPECT_EQ(channel->receive(buffer.data(), 16, 100), 0);
    // Blocking receives still work afterwards.
    peerSends(pattern(3), 4);
    EXPECT_EQ(channel->receive(buffer.data(), 16, 1000), 3);
}

TEST_F(UdpChannel, SendAfterCloseIsLoggedAndFails)
{
    ASSERT_TRUE(channel->close());
    // Capturing starts after close(), so the text compared below comes from the failed send alone.
    LogCapture capture;
    const Bytes data{1};
    EXPECT_FALSE(channel->send(data.data(), 1));
    EXPECT_EQ(capture.str(), closedSocketError(peer.port()) + "\n");
    // On a closed channel discarding and receiving report 0, the same as when nothing has arrived;
    // they do not throw.
    EXPECT_EQ(channel->discardPending(), 0);
    Bytes buffer(16, 0);
    EXPECT_EQ(channel->receive(buffer.data(), 16, 100), 0);
    // Open again: the channel is usable once more.
    EXPECT_TRUE(channel->open());
    EXPECT_TRUE(channel->send(data.data(), 1));
}

TEST(UdpChannelAddress, InvalidTextThrows)
{
    // The address is parsed in the constructor, so bad text is reported before open() is ever
    // called. The broadcast address is well-formed and must be accepted.
    EXPECT_THROW(AsioUdpDataChannel("not an address", 3456), boost::system::system_error);
    EXPECT_NO_THROW(AsioUdpDataChannel("255.255.255.255", 3456));
}

TEST(UdpChannelAddress, UnopenedChannelDiscardsNothing)
{
    // There is no open() here, so discardPending must cope with a socket that was never opened.
    AsioUdpDataChannel channel("127.0.0.1", 9);
    EXPECT_EQ(channel.discardPending(), 0);
}

// Anyone on the network can send to the channel's port: only datagrams from the peer's address
// and port are answers; the others are dropped unread.
TEST_F(UdpChannel, DatagramsFromAnyoneButThePeerAreNoAnswer)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::udp;
    const udp::endpoint channelEnd(make_address("127.0.0.1"), peer.lastPeerPort());
    boost::asio::io_context io;
    // Each stranger matches one half of the peer's endpoint, so a filter that compared just the
    // address or just the port would let one of them through. Port 0 asks the system for a free
    // port.
    const std::vector<udp::endpoint> strangers{{make_address("127.0.0.1"), 0},   // the peer's address
                                               {make_address("127.0.0.2"), peer.port()}};   // the peer's port
    Bytes buffer(64, 0);
    for (const udp::endpoint& from : strangers) {
        udp::socket stranger(io, from.protocol());
        boost::system::error_code bound;
        // The overload with an error code does not throw, so an occupied port under Wine can be
        // told from a real failure, which the assertion below reports.
        stranger.bind(from, bound);
        // Wine lets no second socket onto a port that a loopback socket holds, whatever its address.
        if (bound == boost::asio::error::address_in_use && testsupport::runningUnderWine()) {
            std::cout << "[   NOTE   ] " << from << " cannot be bound beside the peer under Wine; not sent from\n";
            continue;
        }
        ASSERT_FALSE(bound) << from << ": " << bound.message();
        // Eight bytes from 0x40 on resemble the peer's 20-byte pattern neither in length nor in
        // content.
        const Bytes forged = pattern(8, 0x40);
        stranger.send_to(boost::asio::buffer(forged), channelEnd);
        EXPECT_EQ(channel->receive(buffer.data(), 64, 300), 0) << from;
    }
    // The strangers' datagrams do not pass through the peer, so its sent count is 1 here. This
    // receive shows that dropping them has not disturbed later answers.
    peerSends(pattern(20), 1);
    EXPECT_EQ(channel->receive(buffer.data(), 64, 1000), 20);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), pattern(20));
}
