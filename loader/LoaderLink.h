#pragma once
// The link to one controller's loaders, assembled in this one place: the UDP channel to its
// loader port, the pass-through channel to the M3 loader, the relay through the M3 loader to the
// C28 loader, and a loader client for each core, both with one exchange policy. Both clients
// share the one socket.

#include "link/DatagramChannel.h"
#include "loader/ExchangePolicy.h"
#include "loader/LoaderClient.h"
#include "wire/WireContract.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>

class AsioUdpDataChannel;

enum class Core { C28, M3 };

class LoaderLink {
public:
    // Throws boost::system::system_error for an address text that does not parse.
    LoaderLink(const std::string& address, const ExchangePolicy& policy, uint16_t port = wire::loaderPort);
    LoaderLink(const boost::asio::ip::address& address, const ExchangePolicy& policy, uint16_t port = wire::loaderPort);

    std::shared_ptr<LoaderClient> client(Core core) const { return core == Core::C28 ? c28Client_ : m3Client_; }
    // The path to a core's loader, for callers that wrap it (counting, faults) in a client of their own.
    std::shared_ptr<DatagramChannel> path(Core core) const { return core == Core::C28 ? c28Path_ : m3Path_; }
    std::shared_ptr<AsioUdpDataChannel> udp() const { return udp_; }

private:
    std::shared_ptr<AsioUdpDataChannel> udp_;
    std::shared_ptr<DatagramChannel> m3Path_;
    std::shared_ptr<DatagramChannel> c28Path_;
    std::shared_ptr<LoaderClient> m3Client_;
    std::shared_ptr<LoaderClient> c28Client_;
};
