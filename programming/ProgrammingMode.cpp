#include "programming/ProgrammingMode.h"

#include "link/AsioUdpDataChannel.h"
#include "wire/WireContract.h"
#include "log/LogStream.h"

#include <boost/asio/ip/address.hpp>

#include <exception>

bool sendProgrammingModeRequest(const std::string& ip)
{
    boost::system::error_code parseError;
    boost::asio::ip::make_address(ip, parseError);
    if (parseError)
        return false;
    try {
        AsioUdpDataChannel channel(ip, wire::programmingModePort);
        if (!channel.open())
            return false;
        for (const auto& datagram : wire::programmingModeSequence)
            if (!channel.send(datagram.data(), static_cast<int>(datagram.size())))
                return false;
        return true;
    } catch (const std::exception& e) {
        logStream() << "Programming mode request failed: " << e.what() << "\n";
        return false;
    }
}
