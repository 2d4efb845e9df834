// Discovery replies as any host on the LAN may send them, through the parser and the text
// conversions of the finder.
#include "discovery/DiscoveryPackets.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QString>
#include <QStringList>

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzsupport::require;
    DiscoveryReply reply;
    if (!parseDiscoveryReply(data, size, reply))
        return 0;
    require(size >= 12);
    require(reply.name.size() <= size - 12);
    require(std::find(reply.name.begin(), reply.name.end(), '\0') == reply.name.end());
    const QString ip = QString::fromStdString(reply.ipText);
    require(ip.split('.').size() == 4);
    const QString name = QString::fromUtf8(reply.name.data(), static_cast<int>(reply.name.size()));
    require(name.size() <= static_cast<int>(reply.name.size()));
    require(!QString::number(reply.serialNumber).isEmpty());
    return 0;
}
