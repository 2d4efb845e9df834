#pragma once
// The answer time-out of requests answered at once, adapted to the measured round trip:
// smoothed round trip plus four times its variation (as TCP does), within fixed bounds.

class RoundTripTimer {
public:
    RoundTripTimer(int minMs, int maxMs) : minMs_(minMs), maxMs_(maxMs) {}

    void sample(double ms);
    bool measured() const { return measured_; }
    // The upper bound until the first sample.
    int timeoutMs() const;

private:
    int minMs_;
    int maxMs_;
    bool measured_ = false;
    double smoothed_ = 0;
    double variation_ = 0;
};
