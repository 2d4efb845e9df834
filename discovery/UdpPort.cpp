#include "discovery/UdpPort.h"

#include "platform/Platform.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>

UdpPort::UdpPort(uint16_t port, const boost::optional<std::string>& address, unsigned options)
    : socket(service)
{
    socket.open(boost::asio::ip::udp::v4());
    // Otherwise, on Windows, one unreachable sender would end the receive loop.
    platform::disableUdpConnectionReset(static_cast<platform::Socket>(socket.native_handle()));
    if (options & ReuseAddress)
        socket.set_option(boost::asio::socket_base::reuse_address(true));
    if (options & Broadcast)
        socket.set_option(boost::asio::socket_base::broadcast(true));
    if (address) {
        remoteEndpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(*address), port);
    } else {
        const boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::any(), port);
        socket.bind(local);
        remoteEndpoint = local;
    }
}

UdpPort::~UdpPort()
{
    if (thread) {
        work.reset();
        service.stop();
        thread->join();
        thread.reset();
    }
    callbacks.clear();
    boost::system::error_code ignored;
    socket.close(ignored);
}

void UdpPort::addReceiveCallback(ReceiveCallback callback)
{
    callbacks.push_back(std::move(callback));
}

void UdpPort::startThread()
{
    // The loop lives as long as the port, even before a receive is armed.
    work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        service.get_executor());
    thread = std::make_unique<std::thread>([this] { service.run(); });
}

void UdpPort::startReceive()
{
    std::lock_guard<std::mutex> lock(mutex);
    socket.async_receive_from(boost::asio::buffer(receiveBuffer), senderEndpoint,
                              boost::bind(&UdpPort::onReceiveComplete, this, boost::asio::placeholders::error,
                                          boost::asio::placeholders::bytes_transferred));
}

bool UdpPort::send(const uint8_t* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    boost::system::error_code error;
    socket.send_to(boost::asio::buffer(data, length), remoteEndpoint, 0, error);
    return !error;
}

void UdpPort::onReceiveComplete(const boost::system::error_code& error, std::size_t received)
{
    // A datagram longer than the buffer arrives cut to the buffer (Windows reports it as an
    // error, Linux does not); either way only the buffer's bytes are handed on.
    if (error && error != boost::asio::error::message_size)
        return;
    const std::size_t length = error ? receiveBuffer.size() : std::min(received, receiveBuffer.size());
    std::string sender = senderEndpoint.address().to_string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        remoteEndpoint = senderEndpoint;
    }
    for (auto& callback : callbacks)
        callback(receiveBuffer.data(), length, sender);
    startReceive();
}
