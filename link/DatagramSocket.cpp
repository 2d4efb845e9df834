#include "link/DatagramSocket.h"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
namespace socket_ops = boost::asio::detail::socket_ops;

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

// Milliseconds left until the deadline, rounded up so a wait never ends just short of it.
int msUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                     Clock::duration(1))
                   .count());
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
        // Asio's portable poll: its public calls have no wait on a socket in non-blocking mode.
        if (socket_ops::poll_write(socket_.native_handle(), 0, -1, error) < 0
            && error != boost::asio::error::interrupted)
            return error;
    }
}

int DatagramSocket::receive(void* buffer, int capacity, int timeoutMs)
{
    const size_t room = size_t(std::max(capacity, 0));
    if (inbox_.size() < room + 1)
        inbox_.resize(room + 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int waitMs = timeoutMs == 0 ? -1 : msUntil(deadline);
        boost::system::error_code error;
        const int ready = socket_ops::poll_read(socket_.native_handle(), 0, waitMs, error);
        if (ready < 0 && error != boost::asio::error::interrupted)
            return 0;
        if (ready == 0)
            return 0;
        if (ready < 0)
            continue;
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
        if (received > room && timeoutMs != 0)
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
