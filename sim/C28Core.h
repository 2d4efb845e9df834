#pragma once
// The C28 core as the M3 loader sees it: held in reset, running its loader, or running
// (or failing to boot) its application. Only a running loader answers relayed packets.

#include "sim/LoaderEngine.h"

#include <string>
#include <vector>

namespace devsim {

class C28Core {
public:
    enum class State { Reset, Loader, Application, NoApplication };

    explicit C28Core(LoaderEngine& loader) : loader_(loader) {}

    // What the core runs when the device boots or its application is started.
    void boot();
    void reset();
    // False when the core was not held in reset.
    bool start();
    // The C28 loader left for the program at address (start-program through the relay).
    void leaveLoader(uint32_t address);

    State state() const { return state_; }
    std::string stateName() const;
    const std::vector<uint32_t>& startAddresses() const { return startAddresses_; }
    void setStartAddresses(std::vector<uint32_t> addresses) { startAddresses_ = std::move(addresses); }
    LoaderEngine& loader() { return loader_; }

private:
    LoaderEngine& loader_;
    State state_ = State::NoApplication;
    std::vector<uint32_t> startAddresses_;
};

}  // namespace devsim
