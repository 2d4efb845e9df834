#pragma once

#include "link/SendResult.h"

#include <chrono>
#include <string>

// The path from a loader client to its loader (direct, or relayed through the M3 loader).
class DatagramChannel {
public:
    virtual bool open() = 0;
    virtual bool close() = 0;
    virtual SendResult send(const void* data, int length) = 0;
    virtual int receive(void* buffer, int capacity, int timeoutMs) = 0;
    virtual std::string name() = 0;
    virtual ~DatagramChannel() = default;
    virtual int discardPending() = 0;
    // As receive, but a datagram that arrived and was refused is not logged: the log text goes
    // to refusal instead (left empty on a time-out), for a caller that may ask again. -1 for a
    // datagram that cannot answer anything on this path (a stale answer meant for another).
    // The time-out may be finer than a millisecond (0 = no limit).
    virtual int receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal)
    {
        refusal.clear();
        const int ms = timeout.count() <= 0
            ? 0
            : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
        return receive(buffer, capacity, ms);
    }
};
