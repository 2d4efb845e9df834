#pragma once
// The process-wide switch for sending discovery queries through raw sockets on every interface.

#include <cstdint>

// Creates the sender on first call; the mode then stays on until the process ends.
bool enableExtendedBroadcast();
bool isExtendedBroadcastEnabled();
// Returns whether the mode is on, not whether any interface was served.
bool sendExtendedBroadcast(const uint8_t* data, int length);
