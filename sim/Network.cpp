/*
 * Opens the device's UDP and TCP sockets on a given IPv4 address and port, and turns a failed bind
 * into an error text with a hint for the operator. It also formats endpoints as address:port for
 * the journal.
 */
#include "sim/Network.h"

#include <stdexcept>

namespace devsim {

namespace {
// Returns the exception instead of throwing it, so the throw stays visible in the callers. An
// error without a hint still gets the system's message.
std::runtime_error bindError(const char* protocol, const boost::asio::ip::address& address, uint16_t port,
                             const boost::system::system_error& error)
{
    std::string text = std::string("cannot bind ") + protocol + " " + address.to_string() + ":" +
                       std::to_string(port) + ": " + error.code().message();
    if (error.code() == boost::asio::error::access_denied)
        text += " (ports below 1024 need root or CAP_NET_BIND_SERVICE: "
                "run as root, use setcap cap_net_bind_service=+ep on kelvane-devsim, or pass --http-port)";
    else if (error.code() == boost::asio::error::address_in_use)
        text += " (another program, or another simulator on the same address, holds this port)";
    else if (error.code() == boost::system::errc::address_not_available)
        text += " (the address is not on this machine; on loopback use 127.0.0.x)";
    return std::runtime_error(text);
}
}  // namespace

void bindUdp(boost::asio::ip::udp::socket& socket, const boost::asio::ip::address& address, uint16_t port)
{
    try {
        // Opened for IPv4, so address has to be an IPv4 one. Address reuse is left off: on Linux
        // it would let two simulators share the UDP port instead of the second one failing here.
        socket.open(boost::asio::ip::udp::v4());
        socket.bind({address, port});
    } catch (const boost::system::system_error& error) {
        throw bindError("UDP", address, port, error);
    }
}

void bindTcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::address& address, uint16_t port)
{
    try {
        acceptor.open(boost::asio::ip::tcp::v4());
        // Lets a restarted simulator take the port back while old connections linger in TIME_WAIT.
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        // The reuse option counts at bind time, so it has to be set between open and bind. After
        // listen, the system queues connections even before the first accept.
        acceptor.bind({address, port});
        acceptor.listen();
    } catch (const boost::system::system_error& error) {
        throw bindError("TCP", address, port, error);
    }
}

std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace devsim
