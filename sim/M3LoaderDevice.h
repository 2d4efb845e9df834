#pragma once
// The M3 loader on the loader port: its own commands, the relay to the C28 loader,
// and the reset and start of the C28 core.

#include "sim/C28Core.h"
#include "sim/LoaderEngine.h"

namespace devsim {

struct RelayOutcome {
    LoaderOutcome outer;
    bool relayed = false;       // the inner packet reached the C28 loader
    LoaderOutcome inner;
};

class M3LoaderDevice {
public:
    M3LoaderDevice(LoaderEngine& m3, C28Core& c28) : m3_(m3), c28_(c28) {}

    void setErrorInjector(LoaderEngine::ErrorInjector injector) { injectError_ = std::move(injector); }

    RelayOutcome handle(const uint8_t* data, size_t length);

private:
    Bytes relay(const uint8_t* data, size_t length, RelayOutcome& result);

    LoaderEngine& m3_;
    C28Core& c28_;
    LoaderEngine::ErrorInjector injectError_;
};

}  // namespace devsim
