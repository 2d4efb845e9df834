#pragma once

#include <cstdint>
#include <string>

// A core's identity as its loader reports it.
struct DeviceInfo {
    uint8_t devId = 255;   // 255: no device information received
    uint8_t modId = 255;
    std::string description;
};
