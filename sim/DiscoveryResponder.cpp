/*
 * Answers discovery queries over UDP while the device runs its application. start() sets up
 * receiving, and each datagram goes to onQuery(), which drops it for the wrong mode, form or name,
 * or else sends a reply. Each query is written to the journal with the reason if it was ignored.
 * The handler reads the sender and the data from members that the receive filled.
 */
#include "sim/DiscoveryResponder.h"

#include "wire/WireContract.h"
#include "sim/Bytes.h"
#include "sim/Network.h"

#include <algorithm>

namespace devsim {

namespace {
constexpr size_t queryHeaderSize = 8;
}

DiscoveryResponder::DiscoveryResponder(boost::asio::io_context& io, const boost::asio::ip::address& address,
                                       Device& device, Journal& journal, uint32_t serial, std::string name)
    : io_(io), socket_(io), bound_(address), device_(device), journal_(journal), serial_(serial), name_(std::move(name))
{
    bindUdp(socket_, address, wire::discoveryQueryPort);
    // The system refuses to send to a broadcast address without this option.
    socket_.set_option(boost::asio::socket_base::broadcast(true));
}

void DiscoveryResponder::start()
{
    receiveEach(socket_, buffer_, peer_, [this](size_t length) { onQuery(length); });
}

boost::asio::ip::address_v4 DiscoveryResponder::ownAddress(const boost::asio::ip::udp::endpoint& querier)
{
    if (!bound_.is_unspecified())
        return bound_.to_v4();
    // Bound to every address: the route back to the querier names the interface it reached us on.
    boost::system::error_code error;
    boost::asio::ip::udp::socket probe(io_);
    probe.open(boost::asio::ip::udp::v4(), error);
    // Connecting a UDP socket sends nothing; it only makes the system choose a route and with it a
    // local address.
    if (!error)
        probe.connect(querier, error);
    // Without a route the reply still goes out, carrying the unspecified address.
    if (error)
        return boost::asio::ip::address_v4::any();
    return probe.local_endpoint().address().to_v4();
}

void DiscoveryResponder::onQuery(size_t length)
{
    const std::string peerText = endpointText(peer_);
    auto note = [&](const std::string& text) {
        journal_.write({"in", "udp", wire::discoveryQueryPort, peerText, buffer_.data(), length, "discovery query", text});
    };
    if (device_.mode() != Device::Mode::Application) {
        note("ignored: loader mode");
        return;
    }
    // Needs at least one byte after the header: 8 bytes are refused, while 9 with a final zero are
    // a query with an empty name.
    const bool magic = length > queryHeaderSize &&
                       std::all_of(buffer_.begin(), buffer_.begin() + 4, [](uint8_t b) { return b == wire::discoveryQueryMagicByte; });
    if (!magic) {
        note("ignored: not a discovery query");
        return;
    }
    const auto nameStart = buffer_.begin() + queryHeaderSize;
    // Stops at the received length, so a name without a terminator does not run on into leftovers
    // of an earlier datagram.
    const auto nameEnd = std::find(nameStart, buffer_.begin() + long(length), uint8_t(0));
    const std::string wanted(nameStart, nameEnd);
    // An empty name asks for any device.
    if (!wanted.empty() && wanted != name_) {
        note("ignored: name \"" + wanted + "\" is not ours");
        return;
    }
    note("");
    device_.count("discoveryQueries");

    // The extra byte stays zero and terminates the name.
    Bytes reply(wire::discoveryReplyHeaderSize + name_.size() + 1, 0);
    std::fill(reply.begin(), reply.begin() + 4, wire::discoveryReplyMagicByte);
    putLe32(&reply[4], serial_);
    // A configured address goes before the detected one. Its last octet is sent first, since the
    // value is stored little-endian.
    putLe32(&reply[8], (announced_ ? *announced_ : ownAddress(peer_)).to_uint());
    std::copy(name_.begin(), name_.end(), reply.begin() + wire::discoveryReplyHeaderSize);

    // The reply goes to the fixed reply port, not to the port the query came from.
    const boost::asio::ip::udp::endpoint target(peer_.address(), wire::discoveryReplyPort);
    boost::system::error_code error;
    // With an error code passed in, a failed send is journalled instead of thrown.
    socket_.send_to(boost::asio::buffer(reply), target, 0, error);
    journal_.write({"out", "udp", wire::discoveryQueryPort, endpointText(target), reply.data(), reply.size(),
                    "discovery reply", error ? "send failed: " + error.message() : ""});
}

}  // namespace devsim
