/*
 * Turns reported progress into a figure that only rises, a best rate and a time limit; both
 * reporting methods move the same high-water mark, so no unit is counted twice.
 */
#include "programming/RunBound.h"

#include <algorithm>

RunBound::RunBound(uint64_t total, Clock::time_point began) : total_(total), began_(began) {}

uint64_t RunBound::progressed(uint64_t done, Clock::time_point now)
{
    shown_ = std::max(shown_, std::min(done, total_));
    const double seconds = std::chrono::duration<double>(now - began_).count();
    // Cannot wrap below zero: passedOver_ grows only together with shown_.
    const uint64_t worked = shown_ - passedOver_;
    if (worked > 0 && now - began_ >= shortestSample)
        bestRate_ = std::max(bestRate_, double(worked) / seconds);
    return shown_;
}

void RunBound::passedOver(uint64_t done)
{
    done = std::min(done, total_);
    // Ground already shown (a retry walks it again) was counted once.
    if (done > shown_) {
        passedOver_ += done - shown_;
        shown_ = done;
    }
}

RunBound::Clock::duration RunBound::bound() const
{
    if (bestRate_ <= 0)
        return floor;
    // With 1000 units at 10 per second the bound is 400 s; at 100 per second it would be 40 s, so
    // the floor wins.
    const auto atRate = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(factor * double(total_) / bestRate_));
    return std::max<Clock::duration>(floor, atRate);
}
