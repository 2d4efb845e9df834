#include "link/DatagramSocket.h"
#include "platform/Platform.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

namespace {

// Readable within ms, without taking anything off the socket (Asio's portable poll).
bool readableWithin(udp::socket& socket, int ms)
{
    return platform::waitOnSocket(static_cast<platform::Socket>(socket.native_handle()), platform::WaitFor::Reading,
                                  std::chrono::milliseconds(ms))
        == platform::WaitResult::Ready;
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A socket whose peer's port is closed, with the ICMP report of that already queued: Linux hands
// it to the next receive of a connected socket as "connection refused", as Windows does with
// "connection reset" on any UDP socket. A receive must not take that for the end of its wait.
class PeerPortClosed : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        // Caused the Linux way here; Wine does not pass the report on to the Windows socket.
        GTEST_SKIP() << "the ICMP report of a connected socket is a Linux fault";
#endif
        udp::socket probe(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        closedPort = probe.local_endpoint();
        probe.close();
        socket.open(udp::v4());
        socket.connect(closedPort);
        socket.non_blocking(true);
        const uint8_t hello = 1;
        socket.send(boost::asio::buffer(&hello, 1));
        ASSERT_TRUE(readableWithin(socket, 2000)) << "no ICMP report arrived";
    }
    void TearDown() override
    {
        if (late.joinable())
            late.join();
    }
    // The closed port comes back to life and answers once, after delayMs.
    void peerAnswersAfter(int delayMs, std::vector<uint8_t> bytes)
    {
        late = std::thread([this, delayMs, bytes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            boost::asio::io_context peerIo;
            udp::socket peer(peerIo, closedPort);
            peer.send_to(boost::asio::buffer(bytes), socket.local_endpoint());
        });
    }

    boost::asio::io_context io;
    udp::socket socket{io};
    udp::endpoint closedPort;
    DatagramSocket calls{socket};
    std::thread late;
};

}  // namespace

TEST_F(PeerPortClosed, TimedReceiveWaitsOutItsTimeOut)
{
    std::vector<uint8_t> buffer(20, 0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(calls.receive(buffer.data(), 20, std::chrono::milliseconds(150)), 0);
    EXPECT_GE(msSince(start), 140);
    EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0xEE));
}

struct LateAnswerCase {
    const char* name;
    int timeoutMs;
};

class PeerPortClosedThenAnswers : public PeerPortClosed, public ::testing::WithParamInterface<LateAnswerCase> {};

TEST_P(PeerPortClosedThenAnswers, ReceiveGetsTheAnswerThatFollowsTheReport)
{
    peerAnswersAfter(100, {7, 8, 9});
    std::vector<uint8_t> buffer(20, 0);
    const auto start = Clock::now();
    EXPECT_EQ(calls.receive(buffer.data(), 20, std::chrono::milliseconds(GetParam().timeoutMs)), 3);
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), (std::vector<uint8_t>{7, 8, 9}));
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, PeerPortClosedThenAnswers,
                         ::testing::Values(LateAnswerCase{"WithTimeOut", 3000}, LateAnswerCase{"WithoutTimeLimit", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerPortClosed, DrainDropsTheDatagramQueuedBehindTheReport)
{
    peerAnswersAfter(0, {5});
    late.join();
    // The datagram waits behind the report, which the next receive gets first.
    const auto start = Clock::now();
    while (socket.available() == 0 && msSince(start) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(socket.available(), 0u);
    EXPECT_EQ(calls.discardQueued(), 1);
    EXPECT_EQ(calls.discardQueued(), 0);
}
