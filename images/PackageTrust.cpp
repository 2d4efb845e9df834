/*
 * Loads the policy and the public keys a computer trusts, then checks packages against them.
 * load() empties the object, reads the policy, the system key folder and the named key folder in
 * that order, and stops at the first refusal. check() works from what load() left, so it must run
 * after it. Policy and key files pass unusable() for kind and permissions and readSmallFile() for
 * size before they are parsed. The named folder and the test location are process-wide and shared
 * by every PackageTrust.
 */
#include "images/PackageTrust.h"

#include "log/LogStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef KELVANE_SYSTEM_CONFIG_DIR
#define KELVANE_SYSTEM_CONFIG_DIR "/etc/kelvane"
#endif

namespace {

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The result always holds a text, so a caller that returns it stops the load.
TrustRefusal refuse(const QString& path, const std::string& reason)
{
    const std::string text = utf8(path) + ": " + reason;
    logStream() << text + "\n";
    return text;
}

struct Settings {
    QString namedKeyFolder;
    std::optional<TrustLocation> systemForTests;
};

Settings& settings()
{
    static Settings instance;
    return instance;
}

// Why an entry that exists cannot be used as what it should be; empty when it can.
std::string unusable(const QFileInfo& info, bool folder)
{
    // exists() follows links, so a link without a target is a link that does not exist. It is
    // tested first because the kind tests below would describe it wrongly.
    if (info.isSymLink() && !info.exists())
        return "is a link that leads nowhere";
    if (folder && !info.isDir())
        return "is not a folder";
    if (!folder && !info.isFile())
        return info.isDir() ? "is a folder, not a file" : "is not a regular file (a FIFO or device)";
    // A folder is listed through its search permission on POSIX; Windows has none such.
#ifdef _WIN32
    const bool searchable = true;
#else
    const bool searchable = !folder || info.isExecutable();
#endif
    if (!info.isReadable() || !searchable)
        return "cannot be read (no permission)";
    return {};
}

}  // namespace

TrustLocation TrustLocation::system()
{
    if (settings().systemForTests)
        return *settings().systemForTests;
#ifdef _WIN32
    // Beside the executable, in Program Files, which only administrators can write. Asked of the
    // system, as kelvane-cli runs without a QCoreApplication.
    wchar_t module[32768];
    const DWORD length = GetModuleFileNameW(nullptr, module, sizeof module / sizeof module[0]);
    // 0 means failure, and a length equal to the buffer size means the path was cut off. Both give
    // found = false, which load() refuses, rather than a folder taken from part of a path.
    if (length == 0 || length >= sizeof module / sizeof module[0])
        return {{}, {}, false};
    const QString dir = QFileInfo(QString::fromWCharArray(module, static_cast<int>(length))).absolutePath();
#else
    const QString dir = QStringLiteral(KELVANE_SYSTEM_CONFIG_DIR);
#endif
    return {dir + QStringLiteral("/trusted-keys"), dir + QStringLiteral("/kelvane.conf")};
}

void PackageTrust::setNamedKeyFolder(const QString& folder)
{
    settings().namedKeyFolder = folder;
}

void PackageTrust::setSystemLocationForTests(const TrustLocation& location)
{
    settings().systemForTests = location;
}

TrustRefusal PackageTrust::load()
{
    return load(TrustLocation::system(), settings().namedKeyFolder);
}

TrustRefusal PackageTrust::load(const TrustLocation& system, const QString& namedKeyFolder)
{
    // A repeated load must not keep keys or a policy that have since been removed from the disk.
    keys_.clear();
    policy_ = TrustPolicy{};
    policyFile_.clear();
    if (!system.found)
        return refuse(QStringLiteral("trusted keys"), "the folder of the installed executables cannot be found");
    // Where keys once went: said, so that a site that put them there learns why they do not count.
    const QFileInfo workingFolderKeys(QStringLiteral("trusted-keys"));
    if (workingFolderKeys.exists() && workingFolderKeys.absoluteFilePath() != QFileInfo(system.keyFolder).absoluteFilePath())
        logStream() << "./trusted-keys is not read: trusted keys belong in " + utf8(system.keyFolder) + "\n";
    TrustRefusal refusal;
    if (!system.policyFile.isEmpty())
        refusal = loadPolicy(system.policyFile);
    if (!refusal && !system.keyFolder.isEmpty())
        refusal = loadKeys(system.keyFolder, nullptr);
    if (!refusal && !namedKeyFolder.isEmpty())
        refusal = loadKeys(namedKeyFolder, "named on the command line");
    return refusal;
}

TrustRefusal PackageTrust::loadPolicy(const QString& file)
{
    const QFileInfo info(file);
    // Only a path with nothing at all there means no policy. A link that leads nowhere goes on to
    // unusable() and is refused, so it cannot silently switch the policy off.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (const std::string reason = unusable(info, false); !reason.empty())
        return refuse(file, reason);
    std::string reason;
    const std::optional<std::string> text = readSmallFile(file, signing::maxKeyFileBytes * 16, reason);
    if (!reason.empty())
        return refuse(file, reason);
    if (text && !readTrustPolicy(QByteArray::fromStdString(*text), policy_, reason))
        return refuse(file, "not a usable policy: " + reason);
    policyFile_ = file;
    return std::nullopt;
}

// Every entry a listing of "*.pub" finds, hidden and special files included: a key the
// administrator meant to install must never be passed over in silence.
TrustRefusal PackageTrust::loadKeys(const QString& folder, const char* origin)
{
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink()) {
        // A folder named by the user must exist; the system's may be missing and then adds no
        // keys.
        if (origin)
            return refuse(folder, std::string("does not exist (") + origin + ")");
        return std::nullopt;
    }
    if (const std::string reason = unusable(info, true); !reason.empty())
        return refuse(folder, reason);
    const QDir dir(folder);
    // AllEntries also lists folders named "*.pub", which unusable() then refuses. Sorting by name
    // keeps the order of keys_ and the first refusal independent of the file system's own order.
    const QFileInfoList entries =
        dir.entryInfoList(QStringList{QStringLiteral("*.pub")}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString path = dir.filePath(entry.fileName());
        if (const std::string reason = unusable(entry, false); !reason.empty())
            return refuse(path, "not a usable trusted key: " + reason);
        if (entry.fileName().startsWith(QLatin1Char('.')))
            return refuse(path, "not a usable trusted key: a hidden file (rename it to trust the key, or remove it)");
        std::string reason;
        const std::optional<std::string> text = readSmallFile(path, signing::maxKeyFileBytes, reason);
        signing::NamedPublicKey key;
        // readSmallFile() gives no reason for a missing file. This one was just listed, so its
        // absence is an error here; setting the reason also keeps *text from being used without a
        // value.
        if (!text && reason.empty())
            reason = "vanished while it was read";
        if (reason.empty())
            signing::readPublicKeyFile(*text, key, reason);
        if (!reason.empty())
            return refuse(path, "not a usable trusted key: " + reason);
        const auto same = std::find_if(keys_.begin(), keys_.end(),
                                       [&](const signing::NamedPublicKey& k) { return k.name == key.name; });
        // keys_ already holds the system's keys when the named folder is read, so a key present in
        // both is kept once. One name with two different keys is refused, as the signer's name
        // would no longer tell which key signed.
        if (same != keys_.end()) {
            if (same->key != key.key)
                return refuse(path, "another trusted key has the name " + key.name);
            continue;
        }
        keys_.push_back(key);
    }
    return std::nullopt;
}

// Callers look at reason first: a failure returns an empty string, just as an empty file does, and
// only the reason tells them apart.
std::optional<std::string> readSmallFile(const QString& path, size_t maxBytes, std::string& reason)
{
    reason.clear();
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        reason = "cannot be read";
        return std::string();
    }
    // One byte past the bound is asked for: with a bound of 4096, getting 4097 bytes shows that
    // the file is too large without reading the rest.
    const QByteArray bytes = file.read(static_cast<qint64>(maxBytes) + 1);
    if (static_cast<size_t>(bytes.size()) > maxBytes) {
        reason = "is larger than " + std::to_string(maxBytes) + " bytes";
        return std::string();
    }
    return bytes.toStdString();
}

std::optional<QString> PackageTrust::check(const QString& folder, const QString& name,
                                           const signing::Manifest& files) const
{
    const QString shown = folder + QLatin1Char('/') + name;
    std::string reason;
    std::optional<std::string> text =
        readSmallFile(shown + QStringLiteral(".sig"), signing::maxSignatureFileBytes, reason);
    signing::Verdict verdict;
    // A signature file that exists but is unreadable or too large is refused here, not taken as
    // absent. A missing one is refused with the policy's message when no key is loaded; otherwise
    // checkPackage() decides.
    if (!reason.empty())
        verdict = {signing::Refusal::Malformed, {}, "the signature file " + reason};
    else if (!text && keys_.empty())
        verdict = {signing::Refusal::NoSignature, {},
                   "unsigned packages are not accepted on this computer (require-signed in " + utf8(policyFile_) +
                       ")"};
    else
        verdict = signing::checkPackage(text, utf8(name), files, keys_);
    if (verdict.refusal != signing::Refusal::None) {
        logStream() << utf8(shown) + ": refused: " + verdict.reason + "\n";
        return std::nullopt;
    }
    logStream() << utf8(shown) + ": signed by " + verdict.signer + "\n";
    return QString::fromStdString(verdict.signer);
}
