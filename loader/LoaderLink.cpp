/*
 * Stacks the channels and clients for one controller, each built from the layer beneath it, so
 * both cores' traffic ends at the same UDP channel.
 */
#include "loader/LoaderLink.h"

#include "link/AsioUdpDataChannel.h"
#include "link/C28DatagramChannel.h"
#include "link/PassDatagramChannel.h"
#include "loader/ConcertoLoaderClient.h"

LoaderLink::LoaderLink(const std::string& address, const ExchangePolicy& policy, uint16_t port)
    : LoaderLink(boost::asio::ip::make_address(address), policy, port)
{
}

// Members initialise in declaration order, so udp_, m3Path_ and c28Path_ must stay declared in
// that order; otherwise one would be read before it is constructed.
LoaderLink::LoaderLink(const boost::asio::ip::address& address, const ExchangePolicy& policy, uint16_t port)
    : udp_(std::make_shared<AsioUdpDataChannel>(address, port)),
      m3Path_(std::make_shared<PassDatagramChannel>(udp_)),
      c28Path_(std::make_shared<C28DatagramChannel>(m3Path_)),
      m3Client_(std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(m3Path_, policy)),
      c28Client_(std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(
          c28Path_, policy, Brenlow::ConcertoLoader::ConcertoLoaderClient::AfterStart::LoaderGoes))
{
}
