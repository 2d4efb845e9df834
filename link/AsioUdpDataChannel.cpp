#include "link/AsioUdpDataChannel.h"

#include "link/Semaphore.h"
#include "log/LogStream.h"
#include "platform/Platform.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One receive call's state. The pending operation owns its buffer, so a cancelled
// receive that completes late never writes into memory its caller has given back.
struct PendingReceive {
    explicit PendingReceive(int capacity) : bytes(static_cast<size_t>(capacity) + 1) {}
    Semaphore done;
    boost::system::error_code error;
    size_t received = 0;
    // One byte more than the caller's capacity: a datagram that fills it was too long
    // (the kernel truncates datagrams silently otherwise).
    std::vector<uint8_t> bytes;
};

}  // namespace

AsioUdpDataChannel::AsioUdpDataChannel(std::string address, uint16_t port)
    : socket_(io_),
      remote_(boost::asio::ip::make_address(address), port),
      work_(boost::asio::make_work_guard(io_)),
      ioThread_([this] { io_.run(); })
{
}

AsioUdpDataChannel::~AsioUdpDataChannel()
{
    io_.stop();
    if (ioThread_.joinable())
        ioThread_.join();
    work_.reset();
}

bool AsioUdpDataChannel::open()
{
    if (socket_.is_open())
        return true;
    socket_.open(remote_.protocol());
    platform::disableUdpConnectionReset(static_cast<platform::Socket>(socket_.native_handle()));
    socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.set_option(boost::asio::socket_base::broadcast(true));
    return socket_.is_open();
}

bool AsioUdpDataChannel::close()
{
    socket_.close();
    return true;
}

bool AsioUdpDataChannel::send(const void* data, int length)
{
    boost::system::error_code error;
    socket_.send_to(boost::asio::buffer(data, static_cast<size_t>(std::max(length, 0))), remote_, 0, error);
    if (error) {
        logStream() << "UDP send error: " << error << "\n";
        return false;
    }
    return true;
}

int AsioUdpDataChannel::receive(void* buffer, int capacity, int timeoutMs)
{
    if (capacity < 0)
        capacity = 0;
    auto pending = std::make_shared<PendingReceive>(capacity);
    socket_.async_receive(boost::asio::buffer(pending->bytes),
                          [pending](const boost::system::error_code& error, size_t received) {
                              pending->error = error;
                              pending->received = received;
                              pending->done.post();
                          });

    if (timeoutMs == 0) {
        pending->done.wait();
        const size_t count = std::min(pending->received, static_cast<size_t>(capacity));
        std::memcpy(buffer, pending->bytes.data(), count);
        return static_cast<int>(count);
    }

    if (pending->done.waitFor(timeoutMs) && !pending->error
        && pending->received <= static_cast<size_t>(capacity)) {
        std::memcpy(buffer, pending->bytes.data(), pending->received);
        return static_cast<int>(pending->received);
    }
    // Throws on failure; afterwards the reactor no longer touches the pending operation.
    // A closed socket has nothing pending (its receive already failed).
    if (socket_.is_open())
        socket_.cancel();
    return 0;
}

std::string AsioUdpDataChannel::name()
{
    return "AsioUdpChannel";
}

int AsioUdpDataChannel::discardPending()
{
    if (!socket_.is_open())
        return 0;
    socket_.non_blocking(true);
    int dropped = 0;
    uint8_t scratch[16];
    for (;;) {
        boost::system::error_code error;
        socket_.receive(boost::asio::buffer(scratch), 0, error);
        if (!error) {
            ++dropped;
            continue;
        }
        // An ICMP report queued on the socket is consumed by the read but is no datagram.
        if (error != boost::asio::error::connection_refused && error != boost::asio::error::connection_reset)
            break;
    }
    socket_.non_blocking(false);
    return dropped;
}
