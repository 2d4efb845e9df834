/*
 * Opens a UDP channel for one call and passes the fixed datagrams to it; true means they were
 * sent, not that the controller received them.
 */
#include "programming/ProgrammingMode.h"

#include "link/AsioUdpDataChannel.h"
#include "wire/WireContract.h"

bool sendProgrammingModeRequest(const ControllerAddress& address)
{
    AsioUdpDataChannel channel(boost::asio::ip::address(address.ip()), wire::programmingModePort);
    if (!channel.open())
        return false;
    for (const auto& datagram : wire::programmingModeSequence)
        if (!channel.send(datagram.data(), static_cast<int>(datagram.size())))
            return false;
    return true;
}
