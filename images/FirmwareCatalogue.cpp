#include "images/FirmwareCatalogue.h"

#include "images/HexParser.h"
#include "images/PackageTrust.h"
#include "log/LogStream.h"

#include <QCryptographicHash>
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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

// The folder packages are read from: ./firmware for the front ends, a package's own folder when
// it is signed. Messages name files as "folder/name".
struct Folder {
    QString dir;
    QString file(const QString& name) const { return dir + QLatin1Char('/') + name; }
};

const Folder firmwareFolder{QStringLiteral("firmware")};

// The first refusal of one load, in an operator's words (which file, why). The load stops at it,
// so whatever is refused on the way out is a consequence and is not kept.
class Refusals {
public:
    // Logs the refusal. False, so that a refusing step can return it.
    bool refuse(const QString& file, const std::string& reason)
    {
        const std::string text = file.toUtf8().toStdString() + ": " + reason;
        logStream() << text + "\n";
        return keep(text);
    }
    // One that was logged where it was found: a HEX record, the trust.
    bool keep(const std::string& text)
    {
        if (first_.empty())
            first_ = text;
        return false;
    }
    // Empty while nothing was refused.
    const std::string& first() const { return first_; }

private:
    std::string first_;
};

FirmwareInfo packageFromElement(const QXmlStreamReader& xml)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    FirmwareInfo package;
    package.armFile = attributes.value(QStringLiteral("ARM")).toString();
    package.c28File = attributes.value(QStringLiteral("C28")).toString();
    package.info = attributes.value(QStringLiteral("info")).toString();
    return package;
}

// Names whose bytes are no UTF-8 text: the folder listing leaves them out. (Windows names are
// UTF-16 and always convert.)
QStringList undecodableNames(const Folder& folder)
{
    QStringList names;
#ifndef _WIN32
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder.dir.toStdString(), error), end; !error && entry != end;
         entry.increment(error)) {
        const QByteArray raw = QByteArray::fromStdString(entry->path().filename().string());
        if (QString::fromUtf8(raw).toUtf8() != raw)
            names.append(QString::fromUtf8(raw));
    }
#endif
    (void)folder;
    return names;
}

// The folder's entries that pass the filter; empty, with the reason logged, when there are none.
QStringList listFolder(const Folder& folder, const QString& filter, const char* what, Refusals& refusals)
{
    const QString shown = QStringLiteral("./") + folder.dir;
    const QFileInfo info(folder.dir);
    if (!info.isDir()) {
        refusals.refuse(shown, "the firmware folder does not exist in " + QDir::currentPath().toUtf8().toStdString());
        return {};
    }
    if (!info.isReadable() || !info.isExecutable()) {
        refusals.refuse(shown, "the firmware folder cannot be read (no permission)");
        return {};
    }
    QDir dir(folder.dir);
    const QStringList names = dir.entryList(QStringList{filter});
    if (names.isEmpty()) {
        std::string reason = std::string("holds no ") + what + " (" + filter.toStdString() + ")";
        // The listing leaves out links to nothing, FIFOs and devices: name what was passed over.
        const QStringList passedOver =
            dir.entryList(QStringList{filter}, QDir::System | QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        if (!passedOver.isEmpty())
            reason += "; passed over, as not regular files: " + passedOver.join(QStringLiteral(", ")).toUtf8().toStdString();
        const QStringList undecodable = undecodableNames(folder);
        if (!undecodable.isEmpty())
            reason += "; passed over, as their names are not valid UTF-8 (rename them): " +
                      undecodable.join(QStringLiteral(", ")).toUtf8().toStdString();
        refusals.refuse(shown, reason);
    }
    return names;
}

// The whole text of an open file or member, read piece by piece so that a size the file lies
// about, or a device without end, never costs more than the bound.
bool readText(QIODevice& device, const QString& file, QByteArray& bytes, qint64 expectedSize, Refusals& refusals)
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
        if (got < 0)
            return refusals.refuse(file, "cannot be read");
        if (bytes.size() > maxFirmwareTextBytes)
            return refusals.refuse(file,
                                   "holds more than " + std::to_string(maxFirmwareTextBytes >> 20) + " MiB of text");
        if (got == 0)
            return true;
    }
}

// An archive member, read whole and closed: the zip library checks its CRC only on closing.
bool readMember(QuaZipFile& entry, const QString& file, QByteArray& bytes, Refusals& refusals)
{
    const bool read = readText(entry, file, bytes, entry.usize(), refusals);
    entry.close();
    if (!read)
        return false;
    const int error = entry.getZipError();
    if (error == UNZ_CRCERROR)
        return refusals.refuse(file, "is damaged: its CRC does not match");
    if (error != UNZ_OK)
        return refusals.refuse(file, "is damaged: zip error " + std::to_string(error));
    return true;
}

bool parseHex(const QByteArray& text, const QString& file, const std::shared_ptr<MemoryData>& image, Refusals& refusals)
{
    HexParser parser;
    parser.addReceiver(image);
    parser.setSourceName(file.toUtf8().toStdString());
    if (parser.parse(text.constData(), static_cast<size_t>(text.size())))
        return true;
    return refusals.keep(parser.errorString());
}

// The canonical path of the regular file that a name leads to inside the folder; empty (and
// logged) otherwise, so that no link leads out and nothing endless or blocking is opened.
QString regularFileInFolder(const Folder& folder, const QString& name, Refusals& refusals)
{
    const QString file = folder.file(name);
    if (!isNameInsideFolder(name)) {
        refusals.refuse(name, "names a file outside the firmware folder");
        return {};
    }
    const QString path = QFileInfo(file).canonicalFilePath();
    if (path.isEmpty()) {
        refusals.refuse(file, QFileInfo(file).isSymLink() ? "is a link that leads nowhere" : "does not exist");
        return {};
    }
    if (!QFileInfo(path).isFile()) {
        refusals.refuse(file, QFileInfo(path).isDir() ? "is a folder, not a file"
                                                      : "is not a regular file (a FIFO or device)");
        return {};
    }
    const QString canonicalFolder = QFileInfo(folder.dir).canonicalFilePath();
    if (canonicalFolder.isEmpty() || !path.startsWith(canonicalFolder + QLatin1Char('/'))) {
        refusals.refuse(file, "leads outside the firmware folder");
        return {};
    }
    return path;
}

bool readFolderFile(const Folder& folder, const QString& name, QIODevice::OpenMode mode, QByteArray& bytes,
                    Refusals& refusals)
{
    const QString path = regularFileInFolder(folder, name, refusals);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(mode))
        return refusals.refuse(folder.file(name), "cannot be opened");
    return readText(file, folder.file(name), bytes, file.size(), refusals);
}

// A description is hashed as it lies on disk and parsed as a text-mode read gives it, without
// any carriage return.
void stripCarriageReturns(QByteArray& text)
{
    text.replace("\r", "");
}

signing::Digest digestOf(const QByteArray& bytes)
{
    return signing::sha256(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The images of one load together: the memory a catalogue takes stays bounded however many and
// however large its files are.
class ImageBudget {
public:
    explicit ImageBudget(quint64 limit) : limit_(limit) {}

    // What the next image may take.
    quint64 left() const { return total_ < limit_ ? limit_ - total_ : 0; }

    // False (logged, with every file counted so far) once the images exceed the bound.
    bool add(const QString& file, const MemoryData& image)
    {
        const quint64 bytes = image.memoryBytes();
        total_ += bytes;
        files_.append(file + QStringLiteral(" (") + QString::number(bytes / 1024) + QStringLiteral(" KiB)"));
        return total_ <= limit_ || exceeded();
    }
    // An image refused while it was read, as the bound left too little for it.
    bool refuse(const QString& file)
    {
        files_.append(file + QStringLiteral(" (over ") + QString::number(left() / 1024) + QStringLiteral(" KiB)"));
        return exceeded();
    }

private:
    bool exceeded() const
    {
        logStream() << "The firmware images take more than " << limit_ / 1024
                    << " KiB in all: " << files_.join(QStringLiteral(", ")).toStdString() << "\n";
        return false;
    }

    const quint64 limit_;
    quint64 total_ = 0;
    QStringList files_;
};

// A HEX file as the catalogue reads it: where signatures are checked, once for its digest, which
// the check takes, and again, when a package that names it is taken in, for its image. The second
// reading must give the same digest, so that the bytes parsed are the bytes signed; between the
// two only the digest is kept, so that a catalogue holds the text of one file at a time. Where
// nothing is checked, it is read once, for its image.
class HexFile {
public:
    using Reader = std::function<bool(QByteArray&, Refusals&)>;

    // Null (refused) when the file cannot be read for its digest.
    static std::shared_ptr<HexFile> read(Reader reader, QString shown, bool withDigest, Refusals& refusals)
    {
        std::optional<signing::Digest> digest;
        if (withDigest) {
            QByteArray text;
            if (!reader(text, refusals))
                return nullptr;
            digest = digestOf(text);
        }
        return std::shared_ptr<HexFile>(new HexFile(std::move(reader), std::move(shown), digest));
    }

    // Known once the file was read: for a signature check, or for its image.
    const std::optional<signing::Digest>& digest() const { return digest_; }

    bool image(std::shared_ptr<MemoryData>& image, ImageBudget& budget, Refusals& refusals)
    {
        if (!image_) {
            QByteArray text;
            if (!reader_(text, refusals))
                return false;
            const signing::Digest read = digestOf(text);
            if (digest_ && !signing::sameDigest(read, *digest_))
                return refusals.refuse(shown_, "changed while it was read");
            digest_ = read;
            auto parsed = std::make_shared<MemoryData>();
            parsed->setMemoryLimit(budget.left());
            if (!parseHex(text, shown_, parsed, refusals)) {
                if (parsed->memoryBytes() > budget.left())
                    budget.refuse(shown_);
                return false;
            }
            if (!budget.add(shown_, *parsed))
                return false;
            image_ = std::move(parsed);
        }
        image = image_;
        return true;
    }

private:
    HexFile(Reader reader, QString shown, const std::optional<signing::Digest>& digest)
        : reader_(std::move(reader)), shown_(std::move(shown)), digest_(digest)
    {
    }

    const Reader reader_;
    const QString shown_;
    std::optional<signing::Digest> digest_;
    std::shared_ptr<MemoryData> image_;
};
using HexFilePtr = std::shared_ptr<HexFile>;

// What one signature covers: a zip archive, or a loose description with the HEX files it names.
// A HEX slot left null has no image: no file named, or (in an archive) a member that is missing.
struct PackageUnit {
    QList<FirmwareInfo> packages;
    std::vector<std::pair<HexFilePtr, HexFilePtr>> hexFiles;   // ARM, C28; one pair per package
    signing::Manifest manifest;
    QString file;                     // the archive or the description, as its folder names it
    std::optional<signing::Digest> fileDigest;

    // A file read twice (a description that also names itself as a HEX file) must have given the
    // same bytes both times: the signature covers one digest per name. False (refused) otherwise.
    bool cover(const QString& name, const signing::Digest& digest, const QString& shown, Refusals& refusals)
    {
        std::string key = name.toUtf8().toStdString();
        for (const signing::ManifestEntry& entry : manifest) {
            if (entry.name != key)
                continue;
            if (signing::sameDigest(entry.digest, digest))
                return true;
            return refusals.refuse(shown, "changed while it was read");
        }
        manifest.push_back({std::move(key), digest});
        return true;
    }

    // Parses the images of every package (each file once) and hands the packages over.
    bool finish(QList<FirmwareInfo>& list, ImageBudget& budget, Refusals& refusals)
    {
        for (int i = 0; i < packages.size(); ++i) {
            FirmwareInfo& package = packages[i];
            const auto& [arm, c28] = hexFiles[static_cast<size_t>(i)];
            if (!package.armFile.isEmpty() &&
                !(arm ? arm->image(package.armImage, budget, refusals) : emptyImage(package.armImage)))
                return false;
            if (!package.c28File.isEmpty() &&
                !(c28 ? c28->image(package.c28Image, budget, refusals) : emptyImage(package.c28Image)))
                return false;
            package.packageFile = file;
            package.packageSha256 = hexOf(fileDigest);
            package.armSha256 = hexOf(arm ? arm->digest() : std::nullopt);
            package.c28Sha256 = hexOf(c28 ? c28->digest() : std::nullopt);
        }
        list.append(packages);
        return true;
    }

private:
    static QString hexOf(const std::optional<signing::Digest>& digest)
    {
        return digest ? QString::fromStdString(signing::hex(digest->data(), digest->size())) : QString();
    }
    static bool emptyImage(std::shared_ptr<MemoryData>& image)
    {
        image = std::make_shared<MemoryData>();
        return true;
    }
};

// Loose HEX files, each read once per load however many packages name it.
class FolderFiles {
public:
    // `digests`: whether a signature check needs each file's digest.
    FolderFiles(const Folder& folder, bool digests) : folder_(folder), digests_(digests) {}

    // Null (refused) for a missing, unreadable or out-of-folder file: that fails the load.
    HexFilePtr read(const QString& name, Refusals& refusals)
    {
        if (const auto known = byName_.constFind(name); known != byName_.constEnd())
            return *known;
        const QString path = regularFileInFolder(folder_, name, refusals);
        if (path.isEmpty())
            return nullptr;
        if (const auto known = byPath_.constFind(path); known != byPath_.constEnd()) {
            byName_.insert(name, *known);
            return *known;
        }
        const Folder folder = folder_;
        auto file = HexFile::read(
            [folder, name](QByteArray& text, Refusals& refusals) {
                return readFolderFile(folder, name, QIODevice::ReadOnly, text, refusals);
            },
            folder_.file(name), digests_, refusals);
        if (!file)
            return nullptr;
        byPath_.insert(path, file);
        byName_.insert(name, file);
        return file;
    }

private:
    const Folder& folder_;
    const bool digests_;
    QHash<QString, HexFilePtr> byName_;
    QHash<QString, HexFilePtr> byPath_;
};

// A description and the HEX files its packages name, all of which must be readable.
bool collectDescription(const Folder& folder, const QString& name, FolderFiles& files, PackageUnit& unit,
                        Refusals& refusals)
{
    QByteArray text;
    if (!readFolderFile(folder, name, QIODevice::ReadOnly, text, refusals))
        return false;
    unit.file = name;
    unit.fileDigest = digestOf(text);
    if (!unit.cover(name, *unit.fileDigest, folder.file(name), refusals))
        return false;
    stripCarriageReturns(text);
    std::string error;
    if (!readFirmwareDescription(text, unit.packages, &error))
        return refusals.refuse(folder.file(name), "is not a well-formed description (" + error + ")");
    for (const FirmwareInfo& package : unit.packages) {
        HexFilePtr arm, c28;
        if (!package.armFile.isEmpty() && !(arm = files.read(package.armFile, refusals)))
            return false;
        if (!package.c28File.isEmpty() && !(c28 = files.read(package.c28File, refusals)))
            return false;
        if (arm && arm->digest() &&
            !unit.cover(package.armFile, *arm->digest(), folder.file(package.armFile), refusals))
            return false;
        if (c28 && c28->digest() &&
            !unit.cover(package.c28File, *c28->digest(), folder.file(package.c28File), refusals))
            return false;
        unit.hexFiles.emplace_back(arm, c28);
    }
    return true;
}

// The HEX members of one archive, each read once however many packages name it.
class ArchiveFiles {
public:
    ArchiveFiles(std::shared_ptr<QuaZip> zip, QString archive, bool digests)
        : zip_(std::move(zip)), archive_(std::move(archive)), digests_(digests)
    {
    }

    // A missing or out-of-root member gives no file (the package keeps an empty image); a
    // damaged one fails the load.
    bool read(const QString& name, HexFilePtr& file, QString& member, Refusals& refusals)
    {
        file = nullptr;
        if (!isNameInsideFolder(name) || !zip_->setCurrentFile(name, QuaZip::csDefault))
            return true;
        member = zip_->getCurrentFileName();
        if (const auto known = byMember_.constFind(member); known != byMember_.constEnd()) {
            file = *known;
            return true;
        }
        if (QuaZipFile(zip_.get()).open(QIODevice::ReadOnly)) {
            // Member names are unique in any letter case, so the exact name finds this member again.
            const QString shown = archive_ + QStringLiteral(": ") + member;
            const auto zip = zip_;
            file = HexFile::read(
                [zip, member, shown](QByteArray& text, Refusals& refusals) {
                    QuaZipFile entry(zip.get());
                    if (!zip->setCurrentFile(member, QuaZip::csSensitive) || !entry.open(QIODevice::ReadOnly))
                        return refusals.refuse(shown, "cannot be read again");
                    return readMember(entry, shown, text, refusals);
                },
                shown, digests_, refusals);
            if (!file)
                return false;
        }
        byMember_.insert(member, file);
        return true;
    }

private:
    const std::shared_ptr<QuaZip> zip_;
    const QString archive_;
    const bool digests_;
    QHash<QString, HexFilePtr> byMember_;
};

// Which of two members of one name a lookup finds is the zip library's choice, and Windows takes
// names that differ only in letter case for one: every name must be unique without regard to
// case, or a signature could cover one member while another is read.
bool uniqueMemberNames(QuaZip& zip, const QString& archive, Refusals& refusals)
{
    QHash<QString, QString> seen;
    for (const QString& name : zip.getFileNameList()) {
        const QString key = name.toCaseFolded();
        const auto known = seen.constFind(key);
        if (known != seen.constEnd())
            return refusals.refuse(archive, "holds two members of one name, " + known->toUtf8().toStdString() +
                                                " and " + name.toUtf8().toStdString() +
                                                " (letter case does not tell names apart)");
        seen.insert(key, name);
    }
    if (zip.getZipError() != UNZ_OK)
        return refusals.refuse(archive,
                               "is not a readable zip archive (zip error " + std::to_string(zip.getZipError()) + ")");
    return true;
}

// A malformed, damaged or oversized description fails the load, naming the archive and member.
bool readArchiveDescriptions(QuaZip& zip, const QString& archive, PackageUnit& unit, Refusals& refusals)
{
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (QFileInfo(zip.getCurrentFileName()).suffix() != QLatin1String("xml"))
            continue;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            continue;
        const QString member = entry.getActualFileName();
        const QString file = archive + QStringLiteral(": ") + member;
        QByteArray text;
        if (!readMember(entry, file, text, refusals))
            return false;
        if (!unit.cover(member, digestOf(text), file, refusals))
            return false;
        stripCarriageReturns(text);
        // Refused as in the loose layout: silently losing the packages after the fault left
        // operators with a catalogue that lacked them and no word why.
        std::string error;
        if (!readFirmwareDescription(text, unit.packages, &error))
            return refusals.refuse(file, "is not a well-formed description (" + error + ")");
    }
    return true;
}

// A whole file's digest, read in pieces; nothing when it cannot be read.
std::optional<signing::Digest> fileDigest(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return std::nullopt;
    const QByteArray result = hash.result();
    signing::Digest digest{};
    std::copy(result.begin(), result.end(), digest.begin());
    return digest;
}

// `digests`: whether a signature check needs the HEX files' digests.
bool collectArchive(const Folder& folder, const QString& name, bool digests, PackageUnit& unit, Refusals& refusals)
{
    const QString path = regularFileInFolder(folder, name, refusals);
    if (path.isEmpty())
        return false;
    // Kept open while the unit's images are read from it.
    const auto zip = std::make_shared<QuaZip>(path);
    if (!zip->open(QuaZip::mdUnzip))
        return refusals.refuse(folder.file(name), "is not a readable zip archive");
    if (!uniqueMemberNames(*zip, folder.file(name), refusals) ||
        !readArchiveDescriptions(*zip, folder.file(name), unit, refusals))
        return false;
    unit.file = name;
    unit.fileDigest = fileDigest(path);
    ArchiveFiles files(zip, folder.file(name), digests);
    const auto readHex = [&](const QString& hexName, HexFilePtr& file) {
        QString member;
        if (hexName.isEmpty())
            return true;
        if (!files.read(hexName, file, member, refusals))
            return false;
        return !file || !file->digest() ||
               unit.cover(member, *file->digest(), folder.file(name) + QStringLiteral(": ") + member, refusals);
    };
    for (const FirmwareInfo& package : unit.packages) {
        HexFilePtr arm, c28;
        if (!readHex(package.armFile, arm) || !readHex(package.c28File, c28))
            return false;
        unit.hexFiles.emplace_back(arm, c28);
    }
    return true;
}

// With trusted keys a unit whose signature does not hold is left out (logged with the reason);
// every package taken in carries its signer's name.
bool admit(const PackageTrust& trust, const QString& name, PackageUnit& unit)
{
    if (!trust.active())
        return true;
    const std::optional<QString> signer = trust.check(firmwareFolder.dir, name, unit.manifest);
    if (!signer)
        return false;
    for (FirmwareInfo& package : unit.packages)
        package.signer = *signer;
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

bool readFirmwareDescription(const QByteArray& text, QList<FirmwareInfo>& packages, std::string* error)
{
    if (text.trimmed().isEmpty())
        return true;
    QXmlStreamReader xml(text);
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && xml.name() != QLatin1String("root"))
            packages.append(packageFromElement(xml));
        if (xml.hasError()) {
            if (error)
                *error = "line " + std::to_string(xml.lineNumber()) + ": " + xml.errorString().toStdString();
            return false;
        }
    }
    return true;
}

namespace {

bool loadFolder(QList<FirmwareInfo>& list, quint64 imageLimit, Refusals& refusals)
{
    list.clear();
    const QStringList names = listFolder(firmwareFolder, QStringLiteral("*.xml"), "package description", refusals);
    if (names.isEmpty())
        return false;
    PackageTrust trust;
    if (const TrustRefusal refusal = trust.load())
        return refusals.keep(*refusal);
    FolderFiles files(firmwareFolder, trust.active());
    ImageBudget budget(imageLimit);
    for (const QString& name : names) {
        PackageUnit unit;
        if (!collectDescription(firmwareFolder, name, files, unit, refusals))
            return false;
        if (admit(trust, name, unit) && !unit.finish(list, budget, refusals))
            return false;
    }
    return true;
}

bool loadArchives(QList<FirmwareInfo>& list, quint64 imageLimit, Refusals& refusals)
{
    list.clear();
    const QStringList names = listFolder(firmwareFolder, QStringLiteral("*.zip"), "firmware archive", refusals);
    if (names.isEmpty())
        return false;
    PackageTrust trust;
    if (const TrustRefusal refusal = trust.load())
        return refusals.keep(*refusal);
    ImageBudget budget(imageLimit);
    for (const QString& name : names) {
        PackageUnit unit;
        if (!collectArchive(firmwareFolder, name, trust.active(), unit, refusals))
            return false;
        if (admit(trust, name, unit) && !unit.finish(list, budget, refusals))
            return false;
    }
    return true;
}

}  // namespace

bool loadFirmwareFolder(QList<FirmwareInfo>& list, quint64 imageLimit)
{
    Refusals refusals;
    return loadFolder(list, imageLimit, refusals);
}

bool loadHexFiles(QList<FirmwareInfo>& list, quint64 imageLimit)
{
    Refusals refusals;
    FolderFiles files(firmwareFolder, false);
    ImageBudget budget(imageLimit);
    for (FirmwareInfo& package : list) {
        for (auto [name, image] : {std::pair(&package.armFile, &package.armImage),
                                   std::pair(&package.c28File, &package.c28Image)}) {
            if (name->isEmpty())
                continue;
            const HexFilePtr file = files.read(*name, refusals);
            if (!file || !file->image(*image, budget, refusals))
                return false;
        }
    }
    return true;
}

bool loadFirmwareArchives(QList<FirmwareInfo>& list, quint64 imageLimit)
{
    Refusals refusals;
    return loadArchives(list, imageLimit, refusals);
}

bool readPackageForSigning(const QString& path, QList<FirmwareInfo>& packages, signing::Manifest& files)
{
    packages.clear();
    files.clear();
    const QFileInfo info(path);
    const Folder folder{info.path()};
    const QString suffix = info.suffix().toLower();
    Refusals refusals;
    PackageUnit unit;
    if (suffix == QLatin1String("zip")) {
        if (!collectArchive(folder, info.fileName(), true, unit, refusals))
            return false;
    } else if (suffix == QLatin1String("xml")) {
        FolderFiles hexFiles(folder, true);
        if (!collectDescription(folder, info.fileName(), hexFiles, unit, refusals))
            return false;
    } else {
        return refusals.refuse(path, "is neither a zip archive nor an XML description");
    }
    ImageBudget budget(maxCatalogueImageBytes);
    if (!unit.finish(packages, budget, refusals))
        return false;
    files = unit.manifest;
    return true;
}

bool loadCatalogue(QList<FirmwareInfo>& list, bool looseFolder, std::string* cause)
{
    // Outside the try, so that a refusal found before a failure still counts as the first.
    Refusals refusals;
    bool loaded = false;
    try {
        loaded = looseFolder ? loadFolder(list, maxCatalogueImageBytes, refusals)
                             : loadArchives(list, maxCatalogueImageBytes, refusals);
    } catch (const std::exception& failure) {
        list.clear();
        logStream() << std::string("Cannot load the firmware catalogue: ") + failure.what() + "\n";
        refusals.keep(std::string("the firmware catalogue cannot be loaded: ") + failure.what());
    }
    if (!loaded && cause)
        *cause = refusals.first();
    return loaded;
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
