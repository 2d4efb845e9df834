// The discovery port against a plain loopback peer: the send path and the receive loop on its own
// thread, round after round.
#include "discovery/UdpPort.h"
#include "tests/support/ScriptedResponder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::Reply;
using testsupport::ScriptedResponder;

namespace {

// What the port's receive callbacks were handed, in order.
class Received {
public:
    UdpPort::ReceiveCallback callback()
    {
        return [this](const uint8_t* data, std::size_t length, std::string& sender) {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.emplace_back(data, data + length);
            senders_.push_back(sender);
            changed_.notify_all();
        };
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(3), [&] { return datagrams_.size() >= n; });
    }
    std::vector<Bytes> datagrams()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }
    std::vector<std::string> senders()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return senders_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> datagrams_;
    std::vector<std::string> senders_;
};

}  // namespace

TEST(UdpPortLoopback, EveryReplyReachesTheCallbackWithItsSender)
{
    ScriptedResponder peer([](const Bytes& request) {
        Bytes reply = request;
        reply.push_back('!');
        return std::vector<Reply>{{reply}};
    });
    Received received;
    UdpPort port(peer.port(), std::string("127.0.0.1"));
    port.addReceiveCallback(received.callback());
    port.startThread();

    // The first send gives the unbound socket its port; only then can a receive be armed.
    const Bytes first{'q', '1'};
    ASSERT_TRUE(port.send(first.data(), first.size()));
    port.startReceive();
    ASSERT_TRUE(received.waitFor(1));
    // The loop re-arms itself; the reply's sender is where the next send goes.
    const Bytes second{'q', '2', '2'};
    ASSERT_TRUE(port.send(second.data(), second.size()));
    ASSERT_TRUE(received.waitFor(2));

    EXPECT_EQ(received.datagrams(), (std::vector<Bytes>{{'q', '1', '!'}, {'q', '2', '2', '!'}}));
    EXPECT_EQ(received.senders(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(peer.requests(), (std::vector<Bytes>{first, second}));
}
