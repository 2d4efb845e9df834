#pragma once
// Whether an address can name one controller: a unicast IPv4 address that is neither the network
// nor the broadcast address of one of this machine's subnets. Anything else may reach several
// controllers at once (or none).

#include "platform/Platform.h"

#include <string>
#include <vector>

// Empty when the text names one controller; otherwise why not, e.g. "the broadcast address".
std::string notOneController(const std::string& text, const std::vector<platform::LocalAddress>& local);
// With this machine's addresses.
std::string notOneController(const std::string& text);
