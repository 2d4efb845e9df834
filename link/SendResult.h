#pragma once

#include <string>

// A datagram handed to the system, or why it was not: the system's words and where it was going.
struct SendResult {
    std::string failure;

    static SendResult sent() { return {}; }
    explicit operator bool() const { return failure.empty(); }
};
