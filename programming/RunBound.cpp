#include "programming/RunBound.h"

#include <algorithm>

RunBound::RunBound(uint64_t total, Clock::time_point began) : total_(total), began_(began) {}

uint64_t RunBound::progressed(uint64_t done, Clock::time_point now)
{
    shown_ = std::max(shown_, std::min(done, total_));
    const double seconds = std::chrono::duration<double>(now - began_).count();
    if (shown_ > 0 && seconds > 0)
        bestRate_ = std::max(bestRate_, double(shown_) / seconds);
    return shown_;
}

RunBound::Clock::duration RunBound::bound() const
{
    if (bestRate_ <= 0)
        return floor;
    const auto atRate = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(factor * double(total_) / bestRate_));
    return std::max<Clock::duration>(floor, atRate);
}
