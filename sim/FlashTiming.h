#pragma once
// How long the flash takes: nothing by default, or the profile of a real part
// (about 40 us per 16-byte program, 30..110 ms per sector erase, one worn sector per core).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace devsim {

class FlashTiming {
public:
    FlashTiming(bool realistic, uint64_t seed);

    void program(uint32_t byteCount);
    void erase(const std::string& core, size_t sector);

    bool realistic() const { return realistic_; }
    // Flash time the profile has modelled so far.
    uint64_t modelledMicros() const
    {
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(modelled_).count());
    }
    size_t wornSector(const std::string& core) const { return core == "m3" ? wornM3_ : wornC28_; }
    void setWornSector(const std::string& core, size_t sector) { (core == "m3" ? wornM3_ : wornC28_) = sector; }

private:
    bool realistic_;
    std::mt19937_64 random_;
    size_t wornM3_;
    size_t wornC28_;
    using Clock = std::chrono::steady_clock;
    void spend(std::chrono::microseconds modelled);

    Clock::duration modelled_{};
    Clock::duration busy_{};
};

}  // namespace devsim
