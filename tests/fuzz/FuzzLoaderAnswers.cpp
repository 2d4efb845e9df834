// Loader answers from a device (or anyone reaching the tool's port): a sequence of client
// operations, each fed one datagram, through every answer reader of the loader client.
#include "loader/ConcertoLoaderClient.h"
#include "loader/LoaderPackets.h"
#include "tests/fuzz/FuzzSupport.h"
#include "wire/Crc16.h"

#include <fuzzer/FuzzedDataProvider.h>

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
    auto channel = std::make_shared<fuzzsupport::ScriptedChannel>();
    Brenlow::ConcertoLoader::ConcertoLoaderClient client(channel);
    bool errorSeen = false;
    while (input.remaining_bytes() > 0) {
        const int operation = input.ConsumeIntegralInRange<int>(0, 12);
        const uint32_t address = input.ConsumeIntegral<uint32_t>();
        const uint32_t length = input.ConsumeIntegralInRange<uint32_t>(0, 1200);
        const bool validCrc = input.ConsumeBool();
        std::vector<uint8_t> answer = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 1600));
        // Random answers rarely carry a valid CRC; fixing it lets the fuzzer reach the fields.
        if (validCrc && answer.size() >= 2)
            appendCrc(answer.data(), static_cast<int>(answer.size()));
        channel->queue(answer);
        switch (operation) {
        case 0: client.beginRamWrite(); break;
        case 1: {
            std::vector<uint8_t> bytes(length, 0x5A);
            client.writeRam(address, bytes.data(), length);
            break;
        }
        case 2: {
            // Exactly length bytes on the heap: the reader must never copy more.
            std::vector<uint8_t> destination(length);
            client.readRam(address, destination.data(), length);
            break;
        }
        case 3: client.endRamWrite(); break;
        case 4: client.initFlash(); break;
        case 5: client.eraseSector(address); break;
        case 6: client.programFlash(address, address ^ 0x200000, length); break;
        case 7: client.finishFlash(); break;
        case 8: {
            const uint16_t crc = client.getCrc(address, length);
            require(client.lastCrcReceived() || crc == 0xFFFF);
            break;
        }
        case 9: {
            const DeviceInfo info = client.getDeviceInfo(1);
            const size_t room = answer.size() > 18 ? answer.size() - 18 : 0;
            require(info.description.size() <= room);
            break;
        }
        case 10: client.resetC28Core(); break;
        case 11: client.startC28Core(address, length & 1); break;
        case 12: client.disableWriteProtection(0); break;
        }
        // The error flag is sticky.
        require(!errorSeen || client.hasError());
        errorSeen = client.hasError();
    }
    return 0;
}
