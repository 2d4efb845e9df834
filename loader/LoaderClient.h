#pragma once

#include <cstdint>
#include <string>

struct DeviceInfo {
    uint8_t devId = 255;   // 255: no device information received
    uint8_t modId = 255;
    std::string description;
};

// Reply time-out of the answer readers, read at every receive; 0 = no limit.
extern int loaderReceiveTimeoutMs;

// One synchronous operation per loader command; addresses and counts pass through unchanged.
class LoaderClient {
public:
    virtual bool beginRamWrite() = 0;
    virtual bool writeRam(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    virtual bool readRam(uint32_t address, uint8_t* destination, uint32_t length) = 0;
    virtual bool endRamWrite() = 0;
    virtual bool initFlash() = 0;
    virtual bool eraseSector(uint32_t address) = 0;
    virtual bool programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount) = 0;
    virtual bool finishFlash() = 0;
    virtual bool startProgram(uint32_t startAddress) = 0;
    // 0xFFFF on failure; lastCrcReceived() tells a real 0xFFFF from a missing answer.
    virtual uint16_t getCrc(uint32_t address, uint32_t byteCount) = 0;
    virtual DeviceInfo getDeviceInfo(int timeoutMs) = 0;
    virtual void reservedOperation() = 0;
    virtual bool hasError() = 0;
    virtual ~LoaderClient() = default;
    virtual bool resetC28Core() = 0;
    virtual bool startC28Core(uint32_t parameter, bool reportError) = 0;
    virtual bool disableWriteProtection(int reserved) = 0;
    // Whether the last getCrc got a CRC answer from the device.
    virtual bool lastCrcReceived() const = 0;
};
