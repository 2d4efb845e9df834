#pragma once
// UDP port 11100 in application mode: answers a discovery query whose name is empty
// or equal to the device's name, to the querier's address on port 11101.

#include "sim/Device.h"
#include "sim/Journal.h"

#include <boost/asio.hpp>

#include <array>
#include <optional>
#include <string>

namespace devsim {

class DiscoveryResponder {
public:
    DiscoveryResponder(boost::asio::io_context& io, const boost::asio::ip::address& address, Device& device,
                       Journal& journal, uint32_t serial, std::string name);
    void start();
    // Replies name this address instead of the one the querier reaches us at.
    void announce(boost::asio::ip::address_v4 address) { announced_ = address; }

private:
    void onQuery(size_t length);
    // The address this device is reached at by the querier.
    boost::asio::ip::address_v4 ownAddress(const boost::asio::ip::udp::endpoint& querier);

    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::address bound_;
    Device& device_;
    Journal& journal_;
    std::optional<boost::asio::ip::address_v4> announced_;
    uint32_t serial_;
    std::string name_;
    std::array<uint8_t, 1500> buffer_{};
    boost::asio::ip::udp::endpoint peer_;
};

}  // namespace devsim
