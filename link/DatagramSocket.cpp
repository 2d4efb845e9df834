#include "link/DatagramSocket.h"

#include "platform/Platform.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

bool wouldBlock(const boost::system::error_code& error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

// Windows reports an ICMP port-unreachable on a UDP socket as a failed receive (a reset),
// Linux does so on connected sockets (refused): either is no datagram.
bool peerPortClosed(const boost::system::error_code& error)
{
    return error == boost::asio::error::connection_refused || error == boost::asio::error::connection_reset;
}

platform::WaitResult waitOn(boost::asio::ip::udp::socket& socket, platform::WaitFor what, Clock::duration timeout)
{
    return platform::waitOnSocket(static_cast<platform::Socket>(socket.native_handle()), what, timeout);
}

}  // namespace

boost::system::error_code DatagramSocket::sendTo(const void* data, size_t length,
                                                 const boost::asio::ip::udp::endpoint& to)
{
    for (;;) {
        boost::system::error_code error;
        socket_.send_to(boost::asio::buffer(data, length), to, 0, error);
        if (!wouldBlock(error))
            return error;
        if (waitOn(socket_, platform::WaitFor::Writing, Clock::duration(-1)) == platform::WaitResult::Failed)
            return boost::system::error_code(platform::systemNetwork().lastSocketError(),
                                             boost::system::system_category());
    }
}

int DatagramSocket::receive(void* buffer, int capacity, std::chrono::microseconds timeout)
{
    const size_t room = size_t(std::max(capacity, 0));
    if (inbox_.size() < room + 1)
        inbox_.resize(room + 1);
    const bool limited = timeout.count() != 0;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Clock::duration wait(-1);
        if (limited)
            wait = std::max(deadline - Clock::now(), Clock::duration::zero());
        const platform::WaitResult ready = waitOn(socket_, platform::WaitFor::Reading, wait);
        if (ready == platform::WaitResult::Interrupted)
            continue;
        if (ready != platform::WaitResult::Ready)
            return 0;
        boost::system::error_code error;
        boost::asio::ip::udp::endpoint sender;
        const size_t received = socket_.receive_from(boost::asio::buffer(inbox_.data(), room + 1), sender, 0, error);
        if (error) {
            if (wouldBlock(error) || peerPortClosed(error) || error == boost::asio::error::interrupted)
                continue;
            return 0;
        }
        // Anyone on the network can send to our port; only the peer answers.
        if (peer_ && sender != *peer_)
            continue;
        if (received > room && limited)
            return 0;
        const size_t count = std::min(received, room);
        if (count > 0)
            std::memcpy(buffer, inbox_.data(), count);
        return int(count);
    }
}

int DatagramSocket::discardQueued()
{
    if (!socket_.is_open())
        return 0;
    int dropped = 0;
    uint8_t scratch[16];
    for (;;) {
        boost::system::error_code error;
        socket_.receive(boost::asio::buffer(scratch), 0, error);
        if (!error || error == boost::asio::error::message_size)
            ++dropped;
        else if (!peerPortClosed(error))
            break;
    }
    return dropped;
}
