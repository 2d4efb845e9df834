#pragma once
// The packages offered by ./firmware: zip archives by default, loose files with "nza".
// Every load clears the list first; after a false result it may hold a partial catalogue.
// Every refusal is logged with the name of the file it concerns.

#include "images/FirmwareInfo.h"
#include "images/PackageSignature.h"
#include "wire/DeviceInfo.h"

#include <QList>

#include <string>

// The most text a description or HEX file may hold; real images need a small fraction of it.
constexpr qint64 maxFirmwareTextBytes = 64 * 1024 * 1024;
// The images of one catalogue together, in the memory their data take; a load that would exceed
// it fails, naming the files.
constexpr quint64 maxCatalogueImageBytes = 512ull * 1024 * 1024;

bool loadFirmwareArchives(QList<FirmwareInfo>& list, quint64 imageLimit = maxCatalogueImageBytes);
bool loadFirmwareFolder(QList<FirmwareInfo>& list, quint64 imageLimit = maxCatalogueImageBytes);
bool loadHexFiles(QList<FirmwareInfo>& list, quint64 imageLimit = maxCatalogueImageBytes);

// The front ends' load: either layout, with any failure inside (memory, for one) logged and
// reported as false like a file that does not parse. `cause`, when given, gets the first refusal
// in words (which file, why).
bool loadCatalogue(QList<FirmwareInfo>& list, bool looseFolder, std::string* cause = nullptr);

// One package file as the catalogue reads it, from any folder: a zip archive or a loose
// description with its HEX files. Gives its packages and the digests of every file they are read
// from, for signing; no signature is checked. False (logged) where the catalogue would fail.
bool readPackageForSigning(const QString& path, QList<FirmwareInfo>& packages, signing::Manifest& files);

// The packages whose images carry the identities the two loaders report, in catalogue order.
QList<FirmwareInfo> matchingFirmware(const QList<FirmwareInfo>& list, const DeviceInfo& arm,
                                     const DeviceInfo& c28);

// Whether a file name from a description stays inside the firmware folder (or archive root):
// relative, and without a ".." part.
bool isNameInsideFolder(const QString& name);

// Appends the packages of one description text. False for a reader error, with its line and
// reason in `error` when given; a text of nothing but white space describes no package.
bool readFirmwareDescription(const QByteArray& text, QList<FirmwareInfo>& packages, std::string* error = nullptr);


