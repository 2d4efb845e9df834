#pragma once
// The time an answer takes, measured: smoothed round trip plus four times its variation (as TCP
// does), within bounds. Finer than a millisecond, so a loopback link detects a loss in about one.

#include <chrono>

class RoundTripTimer {
public:
    using Duration = std::chrono::microseconds;

    RoundTripTimer(Duration floor, Duration ceiling) : floor_(floor), ceiling_(ceiling) {}

    void sample(Duration taken);
    bool measured() const { return measured_; }
    // The ceiling until the first sample.
    Duration timeout() const;
    // The quickest answer measured (zero before the first): no answer to a copy comes sooner.
    Duration shortest() const { return shortest_; }

private:
    Duration floor_;
    Duration ceiling_;
    bool measured_ = false;
    double smoothed_ = 0;     // microseconds
    double variation_ = 0;
    Duration shortest_{};
};
