#include "programming/IdentityRead.h"

// One read with the whole budget: a recovering client asks again within it when an answer is lost,
// and takes an answer that comes late within it.
DeviceInfo readIdentity(LoaderClient& client, int budgetMs)
{
    return client.getDeviceInfo(budgetMs);
}
