#pragma once
// One IPv4 UDP socket with its own I/O service and receive thread.

#include "wire/WireContract.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class UdpPort {
public:
    using ReceiveCallback = boost::function<void(const uint8_t* data, std::size_t length, std::string& sender)>;

    enum Option : unsigned {
        ReuseAddress = 1u << 0,
        Broadcast = 1u << 1,
    };

    // With an address the socket stays unbound and sends there; without one it is bound to all
    // local addresses on the port. Throws boost::system::system_error.
    explicit UdpPort(uint16_t port, const boost::optional<std::string>& address = boost::none,
                     unsigned options = 0);
    virtual ~UdpPort();

    UdpPort(const UdpPort&) = delete;
    UdpPort& operator=(const UdpPort&) = delete;

    // Add callbacks before the first receive is armed; they run on the receive thread.
    void addReceiveCallback(ReceiveCallback callback);
    void startThread();
    void startReceive();
    bool send(const uint8_t* data, std::size_t length);

private:
    void onReceiveComplete(const boost::system::error_code& error, std::size_t received);

    boost::asio::io_context service;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint remoteEndpoint;
    boost::asio::ip::udp::endpoint senderEndpoint;   // written by the pending receive only
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::unique_ptr<std::thread> thread;
    std::mutex mutex;
    std::vector<ReceiveCallback> callbacks;
    std::array<uint8_t, wire::discoveryReceiveBufferSize> receiveBuffer{};
};
