#pragma once

#include "loader/LoaderClient.h"

// A core's identity within budgetMs, never longer: a recovering client asks again within it, so
// that a lost datagram does not make an answering core look absent, and takes an answer that
// comes late within it. The first answer ends it; devId 255 when none came.
DeviceInfo readIdentity(LoaderClient& client, int budgetMs);
