#include "programming/ProgrammingMode.h"

#include "link/AsioUdpDataChannel.h"
#include "wire/WireContract.h"

#include <boost/asio/ip/address.hpp>

bool sendProgrammingModeRequest(const std::string& ip)
{
    boost::system::error_code parseError;
    boost::asio::ip::make_address(ip, parseError);
    if (parseError)
        return false;
    AsioUdpDataChannel channel(ip, wire::programmingModePort);
    if (!channel.open())
        return false;
    for (const auto& datagram : wire::programmingModeSequence)
        if (!channel.send(datagram.data(), static_cast<int>(datagram.size())))
            return false;
    return true;
}
