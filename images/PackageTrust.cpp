#include "images/PackageTrust.h"

#include "log/LogStream.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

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
    const QByteArray bytes = file.read(static_cast<qint64>(maxBytes) + 1);
    if (static_cast<size_t>(bytes.size()) > maxBytes) {
        reason = "is larger than " + std::to_string(maxBytes) + " bytes";
        return std::string();
    }
    return bytes.toStdString();
}

QStringList PackageTrust::trustedKeyFolders()
{
    QStringList folders{QStringLiteral("trusted-keys")};
#ifdef Q_OS_WIN
    // Keys a site installs for every user of the computer.
    if (QCoreApplication::instance())
        folders.append(QCoreApplication::applicationDirPath() + QStringLiteral("/trusted-keys"));
#endif
    return folders;
}

bool PackageTrust::load(const QStringList& folders)
{
    keys_.clear();
    for (const QString& folder : folders) {
        const QDir dir(folder);
        const QStringList names = dir.entryList(QStringList{QStringLiteral("*.pub")}, QDir::Files);
        for (const QString& name : names) {
            const QString path = dir.filePath(name);
            std::string reason;
            const std::optional<std::string> text = readSmallFile(path, signing::maxKeyFileBytes, reason);
            signing::NamedPublicKey key;
            if (text && reason.empty())
                signing::readPublicKeyFile(*text, key, reason);
            if (!reason.empty()) {
                logStream() << utf8(path) + ": not a usable trusted key: " + reason + "\n";
                return false;
            }
            const auto same = std::find_if(keys_.begin(), keys_.end(),
                                           [&](const signing::NamedPublicKey& k) { return k.name == key.name; });
            if (same != keys_.end()) {
                if (same->key != key.key) {
                    logStream() << utf8(path) + ": another trusted key has the name " + key.name + "\n";
                    return false;
                }
                continue;
            }
            keys_.push_back(key);
        }
    }
    return true;
}

std::optional<QString> PackageTrust::check(const QString& folder, const QString& name,
                                           const signing::Manifest& files) const
{
    const QString shown = folder + QLatin1Char('/') + name;
    std::string reason;
    std::optional<std::string> text =
        readSmallFile(shown + QStringLiteral(".sig"), signing::maxSignatureFileBytes, reason);
    signing::Verdict verdict;
    if (!reason.empty())
        verdict = {signing::Refusal::Malformed, {}, "the signature file " + reason};
    else
        verdict = signing::checkPackage(text, utf8(name), files, keys_);
    if (verdict.refusal != signing::Refusal::None) {
        logStream() << utf8(shown) + ": refused: " + verdict.reason + "\n";
        return std::nullopt;
    }
    logStream() << utf8(shown) + ": signed by " + verdict.signer + "\n";
    return QString::fromStdString(verdict.signer);
}
