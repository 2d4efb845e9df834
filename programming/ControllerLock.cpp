#include "programming/ControllerLock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

ControllerLock::ControllerLock(const QString& ip)
    : ip(ip), path(folder() + "/controller-" + QString(ip).replace(':', '_') + ".lock")
{
}

ControllerLock::~ControllerLock() = default;

QString ControllerLock::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/kelvane/locks";
}

bool ControllerLock::tryLock()
{
    QDir().mkpath(folder());
    file = std::make_unique<QLockFile>(path);
    // A run can take many minutes: only a holder that is gone makes the lock stale, never its age.
    file->setStaleLockTime(0);
    return file->tryLock(0);
}

std::string ControllerLock::holder() const
{
    if (!file)
        return {};
    if (file->error() != QLockFile::LockFailedError)
        return "the lock file " + path.toStdString() + " cannot be created";
    qint64 pid = 0;
    QString host, application;
    if (!file->getLockInfo(&pid, &host, &application))
        return "another process";
    const QDateTime since = QFileInfo(path).lastModified();
    std::string text = "process " + std::to_string(pid);
    if (!application.isEmpty())
        text += " (" + application.toStdString() + ")";
    return text + ", since " + since.toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

std::string ControllerLock::refusal() const
{
    return "Controller " + ip.toStdString() + " is already being programmed on this computer by " + holder();
}
