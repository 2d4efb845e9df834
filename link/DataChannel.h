#pragma once

#include "link/SendResult.h"

#include <chrono>
#include <string>

// One remote datagram endpoint with blocking calls.
class DataChannel {
public:
    virtual bool open() = 0;
    virtual bool close() = 0;
    virtual SendResult send(const void* data, int length) = 0;
    // Bytes received, 0 when nothing arrived within timeoutMs (0 = no limit).
    virtual int receive(void* buffer, int capacity, int timeoutMs) = 0;
    virtual std::string name() = 0;
    virtual ~DataChannel() = default;
    // Drops datagrams already queued on the socket; returns how many were dropped.
    // Called before each request so a late answer is never read as the next one's.
    virtual int discardPending() = 0;
    // As receive, with a time-out finer than a millisecond where the channel can wait so (0 = no limit).
    virtual int receiveWithin(void* buffer, int capacity, std::chrono::microseconds timeout)
    {
        return receive(buffer, capacity, timeoutInMs(timeout));
    }

protected:
    // Whole milliseconds, rounded up and at least 1 for any limit, so a wait never ends early.
    static int timeoutInMs(std::chrono::microseconds timeout)
    {
        if (timeout.count() <= 0)
            return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    }
};
