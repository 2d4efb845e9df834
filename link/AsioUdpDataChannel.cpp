#include "link/AsioUdpDataChannel.h"

#include "log/LogStream.h"
#include "platform/Platform.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>

AsioUdpDataChannel::AsioUdpDataChannel(const std::string& address, uint16_t port)
    : AsioUdpDataChannel(boost::asio::ip::make_address(address), port)
{
}

AsioUdpDataChannel::AsioUdpDataChannel(const boost::asio::ip::address& address, uint16_t port)
    : socket_(io_), remote_(address, port), calls_(socket_, remote_)
{
}

bool AsioUdpDataChannel::open()
{
    if (socket_.is_open())
        return true;
    socket_.open(remote_.protocol());
    setUpSocket();
    return socket_.is_open();
}

// Every option of the channel's socket, set once per open; failures throw.
void AsioUdpDataChannel::setUpSocket()
{
    platform::disableUdpConnectionReset(static_cast<platform::Socket>(socket_.native_handle()));
    socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.set_option(boost::asio::socket_base::broadcast(true));
    // Receives never block: the waits happen in poll with a time-out, and the drain before a
    // request takes one receive per queued datagram.
    socket_.non_blocking(true);
}

bool AsioUdpDataChannel::close()
{
    socket_.close();
    return true;
}

SendResult AsioUdpDataChannel::send(const void* data, int length)
{
    const boost::system::error_code error = calls_.sendTo(data, size_t(std::max(length, 0)), remote_);
    if (!error)
        return SendResult::sent();
    // The system's words, not the category and number, and where the datagram was going.
    SendResult failed{"UDP send to " + remote_.address().to_string() + " port " + std::to_string(remote_.port()) +
                      " failed: " + error.message()};
    logStream() << failed.failure << "\n";
    return failed;
}

int AsioUdpDataChannel::receive(void* buffer, int capacity, int timeoutMs)
{
    return calls_.receive(buffer, capacity, std::chrono::milliseconds(timeoutMs));
}

std::string AsioUdpDataChannel::name()
{
    return "AsioUdpChannel";
}

int AsioUdpDataChannel::receiveWithin(void* buffer, int capacity, std::chrono::microseconds timeout)
{
    return calls_.receive(buffer, capacity, timeout);
}

int AsioUdpDataChannel::discardPending()
{
    return calls_.discardQueued();
}
