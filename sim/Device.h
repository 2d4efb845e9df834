#pragma once
// One controller: both cores' memories and loaders, the device mode, and the
// state.json that mirrors what cannot be seen in the flash files.

#include "sim/C28Core.h"
#include "sim/CoreMemory.h"
#include "sim/FaultInjector.h"
#include "sim/FlashTiming.h"
#include "sim/LoaderEngine.h"
#include "sim/M3LoaderDevice.h"
#include "sim/SimOptions.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace devsim {

class Device {
public:
    enum class Mode { Application, Loader };

    Device(const SimOptions& options, FaultInjector& faults);

    // Maps the flash files, applies the factory image or the preload HEX files and boots.
    // Throws std::runtime_error with a readable reason.
    void open();

    Mode mode() const { return mode_; }
    void enterLoader();
    RelayOutcome handleLoaderRequest(const uint8_t* data, size_t length);

    void count(const std::string& counter, long increment = 1);
    // Writes state.json at once when something other than a counter changed, else at most once a second.
    void saveIfNeeded();
    void save();

private:
    void preload(CoreMemory& memory, const std::string& hexPath);
    void writeFactoryImage(CoreMemory& memory);
    void boot();
    void loadPreviousState();

    SimOptions options_;
    std::string statePath_;
    FlashTiming timing_;
    CoreMemory m3Memory_;
    CoreMemory c28Memory_;
    LoaderEngine m3Engine_;
    LoaderEngine c28Engine_;
    C28Core c28_;
    M3LoaderDevice m3Loader_;
    Mode mode_ = Mode::Application;
    std::string m3Boot_ = "application";
    std::vector<uint32_t> m3StartAddresses_;
    std::map<std::string, std::map<uint32_t, long>> eraseCounts_;
    std::map<std::string, long> counters_;
    bool changed_ = true;
    bool countersChanged_ = false;
    std::chrono::steady_clock::time_point lastSave_;
};

}  // namespace devsim
