#include "programming/ProgrammingMode.h"

#include "link/AsioUdpDataChannel.h"
#include "wire/WireContract.h"

SendResult sendProgrammingModeRequest(const ControllerAddress& address)
{
    AsioUdpDataChannel channel(boost::asio::ip::address(address.ip()), wire::programmingModePort);
    if (!channel.open())
        return {"the programming mode socket could not be opened"};
    for (const auto& datagram : wire::programmingModeSequence)
        if (SendResult sent = channel.send(datagram.data(), static_cast<int>(datagram.size())); !sent)
            return sent;
    return SendResult::sent();
}
