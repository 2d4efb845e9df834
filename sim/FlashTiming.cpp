#include "sim/FlashTiming.h"

#include <thread>

namespace devsim {

namespace {
constexpr int sectorCount = 14;
constexpr int programMicrosTypical = 40;
constexpr int programMicrosWorst = 300;
constexpr int eraseMillisMin = 30;
constexpr int eraseMillisMax = 110;
constexpr int wornEraseMillisMin = 1000;
constexpr int wornEraseMillisMax = 4000;
}  // namespace

FlashTiming::FlashTiming(bool realistic, uint64_t seed)
    : realistic_(realistic), random_(seed ^ 0x5EC7051ull)
{
    std::uniform_int_distribution<size_t> pick(0, sectorCount - 1);
    wornM3_ = pick(random_);
    wornC28_ = pick(random_);
}

void FlashTiming::program(uint32_t byteCount)
{
    if (!realistic_)
        return;
    std::uniform_int_distribution<int> slowChance(0, 99);
    std::uniform_int_distribution<int> slow(programMicrosTypical, programMicrosWorst);
    long micros = 0;
    for (uint32_t piece = 0; piece < (byteCount + 15) / 16; ++piece)
        micros += slowChance(random_) < 5 ? slow(random_) : programMicrosTypical;
    spend(std::chrono::microseconds(micros));
}

void FlashTiming::erase(const std::string& core, size_t sector)
{
    if (!realistic_)
        return;
    const bool worn = sector == wornSector(core);
    std::uniform_int_distribution<int> millis(worn ? wornEraseMillisMin : eraseMillisMin,
                                              worn ? wornEraseMillisMax : eraseMillisMax);
    spend(std::chrono::milliseconds(millis(random_)));
}

// A sleep overshoots (a 40 us one takes about 100 us), so the device keeps an account of the time
// it was busy against the time the model gave it, and each operation sleeps only what is still
// owed: the busy time adds up to the model's, however short the operations.
void FlashTiming::spend(std::chrono::microseconds modelled)
{
    modelled_ += modelled;
    const auto owed = modelled_ - busy_;
    if (owed <= Clock::duration::zero())
        return;
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + owed);
    busy_ += Clock::now() - start;
}

}  // namespace devsim
