#pragma once
// Socket set-up helpers shared by the device's ports.

#include <boost/asio.hpp>

#include <string>

namespace devsim {

// Opens and binds a UDP socket; throws std::runtime_error with an explanation an operator can act on.
void bindUdp(boost::asio::ip::udp::socket& socket, const boost::asio::ip::address& address, uint16_t port);
void bindTcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::address& address, uint16_t port);

std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace devsim
