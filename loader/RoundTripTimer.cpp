/*
 * Folds each measured answer time into a running mean and deviation, from which the timeout is
 * computed on request.
 */
#include "loader/RoundTripTimer.h"

#include <algorithm>
#include <cmath>

void RoundTripTimer::sample(Duration taken)
{
    const double us = double(taken.count());
    shortest_ = measured_ ? std::min(shortest_, taken) : taken;
    if (!measured_) {
        smoothed_ = us;
        variation_ = us / 2;
        measured_ = true;
        return;
    }
    // The deviation uses the old mean, so it comes first: samples 1000 then 2000 give 625, mean
    // 1125, timeout 3625 before clamping.
    variation_ = 0.75 * variation_ + 0.25 * std::fabs(smoothed_ - us);
    smoothed_ = 0.875 * smoothed_ + 0.125 * us;
}

RoundTripTimer::Duration RoundTripTimer::timeout() const
{
    if (!measured_)
        return ceiling_;
    const auto us = Duration(static_cast<Duration::rep>(std::ceil(smoothed_ + 4 * variation_)));
    // std::clamp needs its lower bound not above the upper, so a ceiling below the floor gives way
    // to the floor.
    return std::clamp(us, floor_, std::max(floor_, ceiling_));
}
