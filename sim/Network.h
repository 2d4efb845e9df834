#pragma once
// Socket set-up helpers shared by the device's ports.

#include <boost/asio.hpp>

#include <string>

namespace devsim {

// Opens and binds a UDP socket; throws std::runtime_error with an explanation an operator can act on.
void bindUdp(boost::asio::ip::udp::socket& socket, const boost::asio::ip::address& address, uint16_t port);
void bindTcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::address& address, uint16_t port);

std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);

// Receives datagrams one after another, each into buffer with its sender in peer, until the
// socket is closed; handler(length) sees every datagram that arrived without error.
template <typename Buffer, typename Handler>
void receiveEach(boost::asio::ip::udp::socket& socket, Buffer& buffer, boost::asio::ip::udp::endpoint& peer,
                 Handler handler)
{
    socket.async_receive_from(boost::asio::buffer(buffer), peer,
                              [&socket, &buffer, &peer, handler](const boost::system::error_code& error, size_t length) {
                                  if (error == boost::asio::error::operation_aborted)
                                      return;
                                  if (!error)
                                      handler(length);
                                  receiveEach(socket, buffer, peer, handler);
                              });
}
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace devsim
