#pragma once
// The packages offered by ./firmware: zip archives by default, loose files with "nza".
// Every load clears the list first; after a false result it may hold a partial catalogue.

#include "images/FirmwareInfo.h"
#include "wire/DeviceInfo.h"

#include <QList>

bool loadFirmwareArchives(QList<FirmwareInfo>& list);
bool loadFirmwareFolder(QList<FirmwareInfo>& list);
bool loadHexFiles(QList<FirmwareInfo>& list);

// The packages whose images carry the identities the two loaders report, in catalogue order.
QList<FirmwareInfo> matchingFirmware(const QList<FirmwareInfo>& list, const DeviceInfo& arm,
                                     const DeviceInfo& c28);

// Whether a file name from a description stays inside the firmware folder (or archive root):
// relative, and without a ".." part.
bool isNameInsideFolder(const QString& name);
