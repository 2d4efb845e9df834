#pragma once
// The one allocator of loopback addresses for the simulators that tests start: a name always
// gives the same 127.N.x.y, so tests never meet each other's leftovers. N is 77, or
// KELVANE_TEST_NET (1-254), so that two checkouts can run their tests at the same time.

#include <cstdlib>
#include <functional>
#include <string>

inline std::string testAddress(const std::string& name)
{
    int net = 77;
    if (const char* text = std::getenv("KELVANE_TEST_NET")) {
        const int value = std::atoi(text);
        if (value >= 1 && value <= 254)
            net = value;
    }
    const size_t h = std::hash<std::string>{}(name);
    return "127." + std::to_string(net) + "." + std::to_string(1 + h % 250) + "." + std::to_string(2 + (h / 250) % 250);
}
