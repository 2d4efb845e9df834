#pragma once

#include "link/DatagramChannel.h"
#include "loader/LoaderClient.h"

#include <cstdint>
#include <memory>

namespace Brenlow {
namespace ConcertoLoader {

// Loader commands over one datagram channel: one request, at most one answer, no retries.
class ConcertoLoaderClient : public LoaderClient {
public:
    // Opens the channel (result ignored).
    explicit ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel);

    bool beginRamWrite() override;
    bool writeRam(uint32_t address, const uint8_t* data, uint32_t length) override;
    bool readRam(uint32_t address, uint8_t* destination, uint32_t length) override;
    bool endRamWrite() override;
    bool initFlash() override;
    bool eraseSector(uint32_t address) override;
    bool programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount) override;
    bool finishFlash() override;
    bool startProgram(uint32_t startAddress) override;
    uint16_t getCrc(uint32_t address, uint32_t byteCount) override;
    DeviceInfo getDeviceInfo(int timeoutMs) override;
    void reservedOperation() override;
    bool hasError() override;
    bool resetC28Core() override;
    bool startC28Core(uint32_t parameter, bool reportError) override;
    bool disableWriteProtection(int reserved) override;
    bool lastCrcReceived() const override;

private:
    // Drops stale answers first, so the answer read next belongs to this request.
    bool sendRequest(const uint8_t* packet, int length);
    bool readStatus(bool reportError);
    bool statusCommand(const uint8_t* packet, int length, bool reportError = true);

    std::shared_ptr<DatagramChannel> channel_;
    bool error_ = false;
    bool lastCrcReceived_ = false;
};

}  // namespace ConcertoLoader
}  // namespace Brenlow
