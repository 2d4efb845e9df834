#include "images/FirmwareCatalogue.h"

#include "images/HexParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <fstream>
#include <sstream>

namespace {

const QString firmwareFolder = QStringLiteral("./firmware");
const QString firmwareFile = QStringLiteral("firmware/%1");

FirmwareInfo packageFromElement(const QXmlStreamReader& xml)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    FirmwareInfo package;
    package.armFile = attributes.value(QStringLiteral("ARM")).toString();
    package.c28File = attributes.value(QStringLiteral("C28")).toString();
    package.info = attributes.value(QStringLiteral("info")).toString();
    return package;
}

// Appends every element but the "root" container as a package. False for a
// reader error after the first token; an error at the very first token (an
// empty file, for one) just means there is nothing to read.
bool readDescription(QIODevice& device, QList<FirmwareInfo>& packages)
{
    QXmlStreamReader xml(&device);
    bool firstToken = true;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && xml.name() != QLatin1String("root"))
            packages.append(packageFromElement(xml));
        if (xml.hasError())
            return firstToken;
        firstToken = false;
    }
    return true;
}

QStringList listFolder(const QString& filter)
{
    QDir dir(firmwareFolder);
    if (!dir.exists())
        return {};
    return dir.entryList(QStringList{filter});
}

bool parseHex(std::istream& in, const std::shared_ptr<MemoryData>& image)
{
    HexParser parser;
    parser.addReceiver(image);
    return parser.parse(in);
}

// A loose HEX file; a missing, unreadable or out-of-folder name fails like a parse error.
bool loadLooseImage(const QString& name, std::shared_ptr<MemoryData>& image)
{
    if (name.isEmpty())
        return true;
    image = std::make_shared<MemoryData>();
    if (!isNameInsideFolder(name))
        return false;
    std::ifstream in(QFile::encodeName(firmwareFile.arg(name)).toStdString(), std::ios::binary);
    if (!in)
        return false;
    return parseHex(in, image);
}

// An archived HEX file; a missing or out-of-root entry leaves the image empty.
bool loadArchivedImage(QuaZip& zip, const QString& name, std::shared_ptr<MemoryData>& image)
{
    if (name.isEmpty())
        return true;
    image = std::make_shared<MemoryData>();
    if (!isNameInsideFolder(name) || !zip.setCurrentFile(name, QuaZip::csDefault))
        return true;
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return true;
    const QByteArray bytes = entry.readAll();
    entry.close();
    std::istringstream in(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
    return parseHex(in, image);
}

QList<FirmwareInfo> readArchiveDescriptions(QuaZip& zip)
{
    QList<FirmwareInfo> packages;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        if (QFileInfo(entry.getActualFileName()).suffix() == QLatin1String("xml"))
            readDescription(entry, packages);
        entry.close();
    }
    return packages;
}

bool sideMatches(const std::shared_ptr<MemoryData>& image, const QString& file, const DeviceInfo& device)
{
    if (!image)
        return file.isEmpty();
    const uint16_t identity = image->identity();
    return (identity & 0xFF) == device.devId && (identity >> 8) == device.modId;
}

}  // namespace

bool isNameInsideFolder(const QString& name)
{
    if (name.isEmpty() || QDir::isAbsolutePath(name))
        return false;
    // Either separator and a drive prefix count, so a description behaves the same on every system.
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
        (name.size() > 1 && name.at(1) == QLatin1Char(':')))
        return false;
    const QStringList parts = name.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return !parts.contains(QStringLiteral(".."));
}

bool loadFirmwareFolder(QList<FirmwareInfo>& list)
{
    list.clear();
    const QStringList names = listFolder(QStringLiteral("*.xml"));
    if (names.isEmpty())
        return false;
    for (const QString& name : names) {
        QFile file(firmwareFile.arg(name));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        if (!readDescription(file, list))
            return false;
    }
    return loadHexFiles(list);
}

bool loadHexFiles(QList<FirmwareInfo>& list)
{
    for (FirmwareInfo& package : list) {
        if (!loadLooseImage(package.armFile, package.armImage))
            return false;
        if (!loadLooseImage(package.c28File, package.c28Image))
            return false;
    }
    return true;
}

bool loadFirmwareArchives(QList<FirmwareInfo>& list)
{
    list.clear();
    const QStringList names = listFolder(QStringLiteral("*.zip"));
    if (names.isEmpty())
        return false;
    for (const QString& name : names) {
        QuaZip zip(firmwareFile.arg(name));
        if (!zip.open(QuaZip::mdUnzip))
            return false;
        QList<FirmwareInfo> packages = readArchiveDescriptions(zip);
        for (FirmwareInfo& package : packages) {
            if (!loadArchivedImage(zip, package.armFile, package.armImage))
                return false;
            if (!loadArchivedImage(zip, package.c28File, package.c28Image))
                return false;
        }
        list.append(packages);
    }
    return true;
}

QList<FirmwareInfo> matchingFirmware(const QList<FirmwareInfo>& list, const DeviceInfo& arm,
                                     const DeviceInfo& c28)
{
    QList<FirmwareInfo> matches;
    for (const FirmwareInfo& package : list) {
        if (!package.armImage && !package.c28Image)
            continue;
        if (sideMatches(package.armImage, package.armFile, arm) &&
            sideMatches(package.c28Image, package.c28File, c28))
            matches.append(package);
    }
    return matches;
}
