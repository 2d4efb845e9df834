#pragma once

#include "link/DataChannel.h"
#include "link/DatagramSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

// Blocking datagram calls over an Asio UDP socket, carried out on the calling thread: an
// exchange costs one send, one wait and one receive.
class AsioUdpDataChannel : public DataChannel {
public:
    // Throws boost::system::system_error for an invalid address text.
    AsioUdpDataChannel(const std::string& address, uint16_t port);
    AsioUdpDataChannel(const boost::asio::ip::address& address, uint16_t port);

    AsioUdpDataChannel(const AsioUdpDataChannel&) = delete;
    AsioUdpDataChannel& operator=(const AsioUdpDataChannel&) = delete;

    bool open() override;
    bool close() override;
    SendResult send(const void* data, int length) override;
    // A datagram longer than capacity fails (0) with a time-out; without one the first capacity bytes are returned.
    int receive(void* buffer, int capacity, int timeoutMs) override;
    std::string name() override;
    int discardPending() override;
    int receiveWithin(void* buffer, int capacity, std::chrono::microseconds timeout) override;

private:
    void setUpSocket();

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint remote_;
    DatagramSocket calls_;
};
