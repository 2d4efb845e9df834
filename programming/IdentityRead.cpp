#include "programming/IdentityRead.h"

namespace {
constexpr int identityAsks = 3;
}

DeviceInfo readIdentity(LoaderClient& client, int budgetMs)
{
    DeviceInfo info;
    for (int ask = 0; ask < identityAsks && info.devId == 255; ++ask)
        info = client.getDeviceInfo(budgetMs / identityAsks);
    return info;
}
