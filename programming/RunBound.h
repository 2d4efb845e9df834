#pragma once
// How far a flash pass has come, and how long it may take. What is shown never goes back (a
// retried sector is written again, but was already counted). The pass may take a multiple of
// the time the whole image takes at the best rate measured so far, never less than a floor: a
// link that has become too poor to finish fails cleanly instead of crawling on for hours.

#include <chrono>
#include <cstdint>

class RunBound {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds floor{60};
    static constexpr int factor = 4;

    explicit RunBound(uint64_t total, Clock::time_point began = Clock::now());

    // Units verified from the start of the pass; returns what to show (the most so far).
    uint64_t progressed(uint64_t done, Clock::time_point now = Clock::now());
    bool passed(Clock::time_point now = Clock::now()) const { return now - began_ > bound(); }
    // The floor until a rate has been measured.
    Clock::duration bound() const;

private:
    uint64_t total_;
    Clock::time_point began_;
    uint64_t shown_ = 0;
    double bestRate_ = 0;   // units per second
};
