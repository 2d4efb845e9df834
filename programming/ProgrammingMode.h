#pragma once

#include "discovery/ControllerAddress.h"
#include "link/SendResult.h"

// Sends the controller's three programming-mode datagrams to its UDP port 3459, in order,
// stopping at the first failure, which it returns. Nothing is awaited. The socket's own failures (no descriptors
// left, say) are thrown as system errors.
SendResult sendProgrammingModeRequest(const ControllerAddress& address);
