#pragma once
// How far a flash pass has come, and how long it may take. What is shown never goes back (a
// retried sector is written again, but was already counted). The pass may take a multiple of
// the time the whole image takes at the best rate measured so far, never less than a floor: a
// link that has become too poor to finish fails cleanly instead of crawling on for hours. The
// rate counts the units worked on, not those passed over (sectors the image leaves alone), and
// only over a second or more: one quick block at the start is no rate for the whole image.

#include <chrono>
#include <cstdint>

class RunBound {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds floor{60};
    static constexpr int factor = 4;
    static constexpr std::chrono::seconds shortestSample{1};

    explicit RunBound(uint64_t total, Clock::time_point began = Clock::now());

    // Units verified from the start of the pass; returns what to show (the most so far).
    uint64_t progressed(uint64_t done, Clock::time_point now = Clock::now());
    // Units up to `done` passed over without work: shown, not counted in the rate.
    void passedOver(uint64_t done);
    bool passed(Clock::time_point now = Clock::now()) const { return now - began_ > bound(); }
    // The floor until a rate has been measured.
    Clock::duration bound() const;

private:
    uint64_t total_;
    Clock::time_point began_;
    uint64_t shown_ = 0;
    uint64_t passedOver_ = 0;
    double bestRate_ = 0;   // units per second
};
