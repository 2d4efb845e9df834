/*
 * Decides where history is kept and opens the matching store. A target set through setNamed() is
 * held for the whole process and wins over the settings file, which wins over the default file.
 * The choice carries its origin along, and open() then picks the kind of store from the form of
 * the target alone.
 */
#include "history/HistoryLocation.h"

#include "history/SqliteHistoryStore.h"
#ifdef KELVANE_HISTORY_POSTGRES
#include "history/PostgresHistoryStore.h"
#endif
#include "images/PackageTrust.h"
#include "images/TrustPolicy.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

struct Named {
    std::mutex mutex;
    std::string target;
};

Named& named()
{
    // Built on first use, so it is ready even for a call made during static initialization.
    static Named n;
    return n;
}

}  // namespace

void HistoryLocation::setNamed(const std::string& target)
{
    std::lock_guard<std::mutex> hold(named().mutex);
    named().target = target;
}

std::string HistoryLocation::defaultFile()
{
#ifdef _WIN32
    const QString data = qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData"));
    return QDir::toNativeSeparators(data + QStringLiteral("/Kelvane/history.sqlite")).toStdString();
#else
    return "/var/lib/kelvane/history.sqlite";
#endif
}

HistoryLocation HistoryLocation::ofComputer()
{
    return of(TrustLocation::system().policyFile);
}

HistoryLocation HistoryLocation::of(const QString& settingsFile)
{
    {
        // The inner block releases the lock before the settings file is read.
        std::lock_guard<std::mutex> hold(named().mutex);
        if (!named().target.empty())
            return {named().target, "--history"};
    }
    if (!settingsFile.isEmpty()) {
        std::string reason;
        const std::optional<std::string> text = readSmallFile(settingsFile, 1 << 20, reason);
        // Only a filled reason is a failure. No text and no reason means there are no settings,
        // and the default applies.
        if (!reason.empty())
            throw HistoryError(settingsFile.toStdString() + ": " + reason);
        TrustPolicy settings;
        if (text && !readTrustPolicy(QByteArray::fromStdString(*text), settings, reason))
            throw HistoryError(settingsFile.toStdString() + ": " + reason);
        if (!settings.history.isEmpty())
            return {settings.history.toStdString(), settingsFile.toStdString()};
    }
    return {defaultFile(), "default"};
}

bool HistoryLocation::isUrl() const
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<HistoryStore> HistoryLocation::open() const
{
    if (isUrl()) {
#ifdef KELVANE_HISTORY_POSTGRES
        return std::make_unique<PostgresHistoryStore>(target);
#else
        // Only the scheme is quoted, which keeps any password in the URL out of the message.
        throw HistoryError(target.substr(0, target.find("://")) + ": this build keeps its history in SQLite files only");
#endif
    }
    const QString path = QString::fromStdString(target);
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        throw HistoryError(target + ": its folder cannot be made");
    return std::make_unique<SqliteHistoryStore>(target);
}
