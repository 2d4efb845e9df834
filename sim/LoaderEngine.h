#pragma once
// One core's resident loader: checks a request datagram, carries out its command on
// the core's memory and builds the answer.

#include "sim/Bytes.h"
#include "sim/CoreMemory.h"
#include "sim/FlashTiming.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace devsim {

struct DeviceIdentity {
    uint8_t devId = 0;
    uint8_t modId = 0;
    std::string description;
};

struct LoaderOutcome {
    std::optional<Bytes> answer;        // none for start-program
    uint8_t command = 0xFF;             // 0xFF when the header could not be read
    uint32_t errorCode = 0;             // code carried by a status answer
    bool startProgram = false;
    uint32_t startAddress = 0;
};

class LoaderEngine {
public:
    // An injected error replaces the command's effect and answer; given the command and its first
    // parameter (an address for most commands), returns a code.
    using ErrorInjector = std::function<std::optional<uint32_t>(uint8_t command, uint32_t parameter)>;
    using EraseObserver = std::function<void(uint32_t sectorStart)>;

    LoaderEngine(CoreMemory& memory, DeviceIdentity identity, FlashTiming& timing);

    void setErrorInjector(ErrorInjector injector) { injectError_ = std::move(injector); }
    void setEraseObserver(EraseObserver observer) { onErase_ = std::move(observer); }
    // Called for every program of flash already programmed since its erase; with strict flash
    // such a program is refused (ERR_FLASH_PROGRAM) instead of ANDed in.
    void setReprogramObserver(std::function<void()> observer) { onReprogram_ = std::move(observer); }
    void setStrictFlash(bool strict) { strictFlash_ = strict; }

    LoaderOutcome handle(const uint8_t* data, size_t length);

    // A loader restart forgets the RAM write session, the flash init and the unlocked protection.
    void restart();
    bool protectionDisabled() const { return protectionDisabled_; }
    const CoreMemory& memory() const { return memory_; }

    // Header, CRC and size checks shared by the M3 loader's own commands; fills command.
    static std::optional<Bytes> checkFrame(const uint8_t* data, size_t length, LoaderOutcome& outcome);

private:
    Bytes execute(uint8_t command, const uint8_t* data, size_t length, LoaderOutcome& outcome);
    Bytes writeRam(const uint8_t* data);
    Bytes eraseSector(uint32_t address);
    Bytes programFlash(uint32_t destination, uint32_t source, uint32_t byteCount);
    Bytes getCrc(uint32_t address, uint32_t byteCount);
    Bytes readRam(uint32_t address, uint32_t byteCount);

    CoreMemory& memory_;
    DeviceIdentity identity_;
    FlashTiming& timing_;
    ErrorInjector injectError_;
    EraseObserver onErase_;
    std::function<void()> onReprogram_;
    bool strictFlash_ = false;
    bool ramWriteOpen_ = false;
    bool flashReady_ = false;
    bool protectionDisabled_ = false;
};

// "eraseSector 0x00204000"-style text of a request, for the journal.
std::string describeRequest(const uint8_t* data, size_t length);

}  // namespace devsim
