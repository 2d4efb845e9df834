/*
 * Moves the core between reset, loader and application. Whether it ends up in Application or
 * NoApplication is decided afresh from flash at each boot and each exit from the loader.
 */
#include "sim/C28Core.h"

namespace devsim {

void C28Core::boot()
{
    state_ = loader_.memory().resetVectorProgrammed() ? State::Application : State::NoApplication;
}

void C28Core::reset()
{
    state_ = State::Reset;
    loader_.restart();
}

bool C28Core::start()
{
    if (state_ != State::Reset)
        return false;
    // Released from reset by the M3 loader, the core boots into its own loader.
    state_ = State::Loader;
    loader_.restart();
    return true;
}

void C28Core::leaveLoader(uint32_t address)
{
    // The address is only recorded; the new state depends on the reset vector alone.
    startAddresses_.push_back(address);
    state_ = loader_.memory().resetVectorProgrammed() ? State::Application : State::NoApplication;
}

std::string C28Core::stateName() const
{
    switch (state_) {
    case State::Reset: return "reset";
    case State::Loader: return "loader";
    case State::Application: return "application";
    case State::NoApplication: return "no-application";
    }
    return "?";
}

}  // namespace devsim
