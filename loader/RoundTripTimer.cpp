#include "loader/RoundTripTimer.h"

#include <algorithm>
#include <cmath>

void RoundTripTimer::sample(double ms)
{
    if (!measured_) {
        smoothed_ = ms;
        variation_ = ms / 2;
        measured_ = true;
        return;
    }
    variation_ = 0.75 * variation_ + 0.25 * std::fabs(smoothed_ - ms);
    smoothed_ = 0.875 * smoothed_ + 0.125 * ms;
}

int RoundTripTimer::timeoutMs() const
{
    if (!measured_)
        return maxMs_;
    const double ms = std::ceil(smoothed_ + 4 * variation_);
    return static_cast<int>(std::clamp(ms, double(minMs_), double(maxMs_)));
}
