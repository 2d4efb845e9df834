#pragma once

#include "images/MemoryData.h"

#include <QMetaType>
#include <QString>

#include <memory>

// One firmware package: a HEX file per core (either may be absent) and its description.
// Copies share the images.
struct FirmwareInfo {
    QString armFile;
    QString c28File;
    QString info;
    std::shared_ptr<MemoryData> armImage;
    std::shared_ptr<MemoryData> c28Image;
    // The name of the trusted key that signed the package; empty while no key is trusted. With its
    // own initializer, so that brace lists of the fields before it stay complete.
    QString signer{};
};

Q_DECLARE_METATYPE(FirmwareInfo)
