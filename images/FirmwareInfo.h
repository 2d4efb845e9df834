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
    // Where it was read from and what its files hold, for the history and the log: the zip
    // archive or the loose description, and the lower-case hex SHA-256 of that file and of each
    // HEX file (empty when the package has none or it was not read).
    QString packageFile{};
    QString packageSha256{};
    QString armSha256{};
    QString c28Sha256{};
};

Q_DECLARE_METATYPE(FirmwareInfo)
