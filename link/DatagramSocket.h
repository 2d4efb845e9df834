#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <vector>

// Blocking datagram calls with a time-out on one UDP socket, all on the calling thread: one
// send, then one wait and one receive per answer. The socket must be in non-blocking mode.
class DatagramSocket {
public:
    explicit DatagramSocket(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
    // Only datagrams from this address and port are received; the others are dropped unread.
    DatagramSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& peer)
        : socket_(socket), peer_(peer)
    {
    }

    // Waits while the socket's send buffer is full.
    boost::system::error_code sendTo(const void* data, size_t length, const boost::asio::ip::udp::endpoint& to);
    // Bytes received, 0 when nothing arrived within timeoutMs (0 = no limit) or on a socket error.
    // An ICMP report that the peer's port is closed is no answer: the wait goes on. A datagram
    // longer than capacity yields 0 with a time-out, its first capacity bytes without one.
    int receive(void* buffer, int capacity, int timeoutMs);
    // Drops the datagrams already queued, one receive each; returns how many were dropped.
    int discardQueued();

private:
    boost::asio::ip::udp::socket& socket_;
    std::optional<boost::asio::ip::udp::endpoint> peer_;
    // Room for one byte more than the caller asked for, so a datagram that fills it was too long
    // (the system truncates over-long datagrams silently).
    std::vector<uint8_t> inbox_;
};
