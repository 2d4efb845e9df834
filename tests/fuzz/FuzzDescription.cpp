// The catalogue's package description reader on arbitrary text.
#include "images/FirmwareCatalogue.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QList<FirmwareInfo> packages;
    const bool read = readFirmwareDescription(text, packages);
    // A text without a single start element can describe no package.
    if (!text.contains('<') && !packages.isEmpty())
        std::abort();
    for (const FirmwareInfo& package : packages) {
        if (package.armImage || package.c28Image)
            std::abort();
    }
    (void)read;
    return 0;
}
