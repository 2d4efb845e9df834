#pragma once
// Sets the loader clients' answer time-out for one scope and puts the previous value back,
// so that each test shows which time-out applies and none leaks into the next.

#include "loader/LoaderClient.h"

class LoaderTimeout {
public:
    explicit LoaderTimeout(int ms) : previous_(loaderReceiveTimeoutMs) { loaderReceiveTimeoutMs = ms; }
    ~LoaderTimeout() { loaderReceiveTimeoutMs = previous_; }
    LoaderTimeout(const LoaderTimeout&) = delete;
    LoaderTimeout& operator=(const LoaderTimeout&) = delete;

private:
    int previous_;
};
