// What the M3 loader's relay may answer, unwrapped by the C28 channel into buffers of every
// size; and relay requests built around any inner packet.
#include "link/C28DatagramChannel.h"
#include "tests/fuzz/FuzzSupport.h"
#include "wire/ByteOrder.h"
#include "wire/Crc16.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzsupport::require;
    FuzzedDataProvider input(data, size);
    const int capacity = input.ConsumeIntegralInRange<int>(0, 1600);
    // Most random datagrams die at the CRC check; a valid CRC lets the fuzzer reach the rest.
    const bool validCrc = input.ConsumeBool();
    const bool sendFirst = input.ConsumeBool();
    std::vector<uint8_t> datagram = input.ConsumeRemainingBytes<uint8_t>();
    if (validCrc && datagram.size() >= 2)
        appendCrc(datagram.data(), static_cast<int>(datagram.size()));

    auto inner = std::make_shared<fuzzsupport::ScriptedChannel>();
    C28DatagramChannel relay(inner);
    if (sendFirst) {
        // The same bytes as an inner packet: the relay request must carry them whole.
        require(static_cast<bool>(relay.send(datagram.data(), static_cast<int>(datagram.size()))));
        const std::vector<uint8_t>& request = inner->sent.back();
        require(request.size() == datagram.size() + C28DatagramChannel::relayOverhead);
        require(le::getU32(&request[4]) == datagram.size());
        require(datagram.empty() || std::memcmp(&request[8], datagram.data(), datagram.size()) == 0);
        require(checkCrc(request.data(), static_cast<int>(request.size())));
    }
    inner->queue(datagram);
    // Exactly the caller's capacity on the heap, so a write past it is caught.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    const int received = relay.receive(buffer.data(), capacity, 1);
    require(received >= 0 && received <= capacity);
    if (received > 0) {
        require(datagram.size() >= static_cast<size_t>(received) + C28DatagramChannel::relayOverhead);
        require(std::memcmp(buffer.data(), &datagram[8], static_cast<size_t>(received)) == 0);
    }
    return 0;
}
