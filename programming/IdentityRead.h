#pragma once

#include "loader/LoaderClient.h"

// A core's identity within budgetMs: asked up to three times, so that one lost datagram does not
// make an answering core look absent. The first answer ends it; devId 255 when none came.
DeviceInfo readIdentity(LoaderClient& client, int budgetMs);
