#include "images/FirmwareCatalogue.h"

#include "images/HexParser.h"
#include "log/LogStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/unzip.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

const QString firmwareFolder = QStringLiteral("./firmware");
const QString firmwareFile = QStringLiteral("firmware/%1");

void logRefusal(const QString& file, const std::string& reason)
{
    logStream() << file.toUtf8().toStdString() + ": " + reason + "\n";
}

FirmwareInfo packageFromElement(const QXmlStreamReader& xml)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    FirmwareInfo package;
    package.armFile = attributes.value(QStringLiteral("ARM")).toString();
    package.c28File = attributes.value(QStringLiteral("C28")).toString();
    package.info = attributes.value(QStringLiteral("info")).toString();
    return package;
}

QStringList listFolder(const QString& filter)
{
    QDir dir(firmwareFolder);
    if (!dir.exists())
        return {};
    return dir.entryList(QStringList{filter});
}

// The whole text of an open file or member, read piece by piece so that a size the file lies
// about, or a device without end, never costs more than the bound.
bool readText(QIODevice& device, const QString& file, QByteArray& bytes, qint64 expectedSize)
{
    bytes.clear();
    if (expectedSize > 0)
        bytes.reserve(static_cast<int>(std::min(expectedSize, maxFirmwareTextBytes)));
    static constexpr qint64 pieceBytes = 64 * 1024;
    for (;;) {
        const qint64 wanted = std::min(pieceBytes, maxFirmwareTextBytes + 1 - bytes.size());
        const int before = bytes.size();
        bytes.resize(before + static_cast<int>(wanted));
        const qint64 got = device.read(bytes.data() + before, wanted);
        bytes.resize(before + static_cast<int>(std::max<qint64>(got, 0)));
        if (got < 0) {
            logRefusal(file, "cannot be read");
            return false;
        }
        if (bytes.size() > maxFirmwareTextBytes) {
            logRefusal(file, "holds more than " + std::to_string(maxFirmwareTextBytes >> 20) + " MiB of text");
            return false;
        }
        if (got == 0)
            return true;
    }
}

// An archive member, read whole and closed: the zip library checks its CRC only on closing.
bool readMember(QuaZipFile& entry, const QString& file, QByteArray& bytes)
{
    const bool read = readText(entry, file, bytes, entry.usize());
    entry.close();
    if (!read)
        return false;
    const int error = entry.getZipError();
    if (error == UNZ_CRCERROR) {
        logRefusal(file, "is damaged: its CRC does not match");
        return false;
    }
    if (error != UNZ_OK) {
        logRefusal(file, "is damaged: zip error " + std::to_string(error));
        return false;
    }
    return true;
}

bool parseHex(const QByteArray& text, const QString& file, const std::shared_ptr<MemoryData>& image)
{
    HexParser parser;
    parser.addReceiver(image);
    parser.setSourceName(file.toUtf8().toStdString());
    return parser.parse(text.constData(), static_cast<size_t>(text.size()));
}

// The canonical path of the regular file that a name leads to inside the folder; empty (and
// logged) otherwise, so that no link leads out and nothing endless or blocking is opened.
QString regularFileInFolder(const QString& name)
{
    const QString file = firmwareFile.arg(name);
    if (!isNameInsideFolder(name)) {
        logRefusal(name, "names a file outside the firmware folder");
        return {};
    }
    const QString path = QFileInfo(file).canonicalFilePath();
    if (path.isEmpty()) {
        logRefusal(file, "does not exist");
        return {};
    }
    if (!QFileInfo(path).isFile()) {
        logRefusal(file, "is not a regular file");
        return {};
    }
    const QString folder = QFileInfo(firmwareFolder).canonicalFilePath();
    if (folder.isEmpty() || !path.startsWith(folder + QLatin1Char('/'))) {
        logRefusal(file, "leads outside the firmware folder");
        return {};
    }
    return path;
}

bool readFolderFile(const QString& name, QIODevice::OpenMode mode, QByteArray& bytes)
{
    const QString path = regularFileInFolder(name);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(mode)) {
        logRefusal(firmwareFile.arg(name), "cannot be opened");
        return false;
    }
    return readText(file, firmwareFile.arg(name), bytes, file.size());
}

// Loose HEX files, each parsed once per load however many packages name it.
class FolderImages {
public:
    // A missing, unreadable, out-of-folder or unparseable file fails the load.
    bool load(const QString& name, std::shared_ptr<MemoryData>& image)
    {
        if (name.isEmpty())
            return true;
        if (const auto known = byName_.constFind(name); known != byName_.constEnd()) {
            image = *known;
            return true;
        }
        image = std::make_shared<MemoryData>();
        const QString path = regularFileInFolder(name);
        if (path.isEmpty())
            return false;
        if (const auto known = byPath_.constFind(path); known != byPath_.constEnd()) {
            image = *known;
            byName_.insert(name, image);
            return true;
        }
        QByteArray text;
        if (!readFolderFile(name, QIODevice::ReadOnly, text) || !parseHex(text, firmwareFile.arg(name), image))
            return false;
        byPath_.insert(path, image);
        byName_.insert(name, image);
        return true;
    }

private:
    QHash<QString, std::shared_ptr<MemoryData>> byName_;
    QHash<QString, std::shared_ptr<MemoryData>> byPath_;
};

// The HEX members of one archive, each read and parsed once however many packages name it.
class ArchiveImages {
public:
    ArchiveImages(QuaZip& zip, QString archive) : zip_(zip), archive_(std::move(archive)) {}

    // A missing or out-of-root member leaves the image empty; a damaged or unparseable one
    // fails the load.
    bool load(const QString& name, std::shared_ptr<MemoryData>& image)
    {
        if (name.isEmpty())
            return true;
        if (const auto known = byName_.constFind(name); known != byName_.constEnd()) {
            image = *known;
            return true;
        }
        image = std::make_shared<MemoryData>();
        if (!isNameInsideFolder(name) || !zip_.setCurrentFile(name, QuaZip::csDefault)) {
            byName_.insert(name, image);
            return true;
        }
        const QString member = zip_.getCurrentFileName();
        if (const auto known = byMember_.constFind(member); known != byMember_.constEnd()) {
            image = *known;
            byName_.insert(name, image);
            return true;
        }
        QuaZipFile entry(&zip_);
        if (entry.open(QIODevice::ReadOnly)) {
            const QString file = archive_ + QStringLiteral(": ") + member;
            QByteArray text;
            if (!readMember(entry, file, text) || !parseHex(text, file, image))
                return false;
        }
        byMember_.insert(member, image);
        byName_.insert(name, image);
        return true;
    }

private:
    QuaZip& zip_;
    const QString archive_;
    QHash<QString, std::shared_ptr<MemoryData>> byName_;
    QHash<QString, std::shared_ptr<MemoryData>> byMember_;
};

// A malformed description ends silently, as in every archive; a damaged or oversized one
// fails the load.
bool readArchiveDescriptions(QuaZip& zip, const QString& archive, QList<FirmwareInfo>& packages)
{
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (QFileInfo(zip.getCurrentFileName()).suffix() != QLatin1String("xml"))
            continue;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QByteArray text;
        if (!readMember(entry, archive + QStringLiteral(": ") + entry.getActualFileName(), text))
            return false;
        readFirmwareDescription(text, packages);
    }
    return true;
}

bool sideMatches(const std::shared_ptr<MemoryData>& image, const QString& file, const DeviceInfo& device)
{
    if (!image)
        return file.isEmpty();
    // A loader that sent no device information reads as id 255; it fits no image at all.
    if (device.devId == 255)
        return false;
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

bool readFirmwareDescription(const QByteArray& text, QList<FirmwareInfo>& packages)
{
    QXmlStreamReader xml(text);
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

bool loadFirmwareFolder(QList<FirmwareInfo>& list)
{
    list.clear();
    const QStringList names = listFolder(QStringLiteral("*.xml"));
    if (names.isEmpty())
        return false;
    for (const QString& name : names) {
        QByteArray text;
        if (!readFolderFile(name, QIODevice::ReadOnly | QIODevice::Text, text))
            return false;
        if (!readFirmwareDescription(text, list)) {
            logRefusal(firmwareFile.arg(name), "is not a well-formed description");
            return false;
        }
    }
    return loadHexFiles(list);
}

bool loadHexFiles(QList<FirmwareInfo>& list)
{
    FolderImages images;
    for (FirmwareInfo& package : list) {
        if (!images.load(package.armFile, package.armImage))
            return false;
        if (!images.load(package.c28File, package.c28Image))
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
        const QString path = regularFileInFolder(name);
        if (path.isEmpty())
            return false;
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdUnzip)) {
            logRefusal(firmwareFile.arg(name), "is not a readable zip archive");
            return false;
        }
        QList<FirmwareInfo> packages;
        if (!readArchiveDescriptions(zip, firmwareFile.arg(name), packages))
            return false;
        ArchiveImages images(zip, firmwareFile.arg(name));
        for (FirmwareInfo& package : packages) {
            if (!images.load(package.armFile, package.armImage))
                return false;
            if (!images.load(package.c28File, package.c28Image))
                return false;
        }
        list.append(packages);
    }
    return true;
}

bool loadCatalogue(QList<FirmwareInfo>& list, bool looseFolder)
{
    try {
        return looseFolder ? loadFirmwareFolder(list) : loadFirmwareArchives(list);
    } catch (const std::exception& failure) {
        list.clear();
        logStream() << std::string("Cannot load the firmware catalogue: ") + failure.what() + "\n";
        return false;
    }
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
