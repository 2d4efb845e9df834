#pragma once

#include <string>

// One remote datagram endpoint with blocking calls.
class DataChannel {
public:
    virtual bool open() = 0;
    virtual bool close() = 0;
    virtual bool send(const void* data, int length) = 0;
    // Bytes received, 0 when nothing arrived within timeoutMs (0 = no limit).
    virtual int receive(void* buffer, int capacity, int timeoutMs) = 0;
    virtual std::string name() = 0;
    virtual ~DataChannel() = default;
    // Drops datagrams already queued on the socket; returns how many were dropped.
    // Called before each request so a late answer is never read as the next one's.
    virtual int discardPending() = 0;
};
