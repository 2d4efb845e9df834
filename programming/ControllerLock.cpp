#include "programming/ControllerLock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The holder's words are a courtesy to whoever is refused; the lock itself is the flock.
template <class Result>
void bestEffort(Result)
{
}

QString fileName(QString ip)
{
    return "controller-" + ip.replace(':', '_') + ".lock";
}

}  // namespace

ControllerLock::ControllerLock(const QString& ip) : ip(ip), path(folder() + "/" + fileName(ip)) {}

std::string ControllerLock::refusal() const
{
    return "Controller " + ip.toStdString() + " is already being programmed on this computer by " + holder() +
           " (one run per controller for all users of this computer)";
}

std::string ControllerLock::holder() const
{
    return holder_.empty() ? std::string("another process") : holder_;
}

#ifdef _WIN32

QString ControllerLock::folder()
{
    return QStringLiteral("Global\\kelvane");
}

ControllerLock::~ControllerLock()
{
    if (handle) {
        ReleaseSemaphore(handle, 1, nullptr);
        CloseHandle(handle);
    }
}

// A semaphore, not a mutex: a mutex belongs to the thread that took it, and a run is released on
// another thread than the one that locked it. When its holder ends, the system closes its handle
// and, with no handle left, the semaphore is gone: the next run makes a fresh one.
bool ControllerLock::tryLock()
{
    holder_.clear();
    // Every user may open it, so that a second user's run meets the first user's lock.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        holder_ = "nobody: the lock cannot be made (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring name = (folder() + "-" + fileName(ip)).toStdWString();
    HANDLE semaphore = CreateSemaphoreW(&attributes, 1, 1, name.c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!semaphore) {
        holder_ = "nobody: the lock " + path.toStdString() + " cannot be opened (error " + std::to_string(error) + ")";
        return false;
    }
    if (WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        holder_ = "another Kelvane process";
        return false;
    }
    handle = semaphore;
    return true;
}

#else

// /run/lock is the system's folder for such locks (world-writable, sticky); older systems have
// /var/lock, and /tmp is the same for every user everywhere.
QString ControllerLock::folder()
{
    for (const char* base : {"/run/lock", "/var/lock"})
        if (QFileInfo(base).isDir())
            return QString(base) + "/kelvane";
    return QStringLiteral("/tmp/kelvane-locks");
}

ControllerLock::~ControllerLock()
{
    if (fd >= 0) {
        // The words go before the lock does, so that nobody reads them as a holder's.
        bestEffort(::ftruncate(fd, 0));
        ::close(fd);
    }
}

bool ControllerLock::tryLock()
{
    holder_.clear();
    const QByteArray dir = QFile::encodeName(folder());
    const QByteArray file = QFile::encodeName(path);
    // Sticky like /tmp: every user may add a lock file, none may remove another's. Files are kept
    // (flock, not their existence, is the lock), so they never need removing.
    if (::mkdir(dir.constData(), 01777) == 0)
        bestEffort(::chmod(dir.constData(), 01777));
    int opened = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (opened < 0 && errno == EACCES)
        opened = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (opened < 0 || ::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        holder_ = "nobody: the lock file " + path.toStdString() + " cannot be used (" +
                  (opened < 0 ? std::strerror(errno) : "not a regular file") + ")";
        if (opened >= 0)
            ::close(opened);
        return false;
    }
    // A file made under a narrow umask must still be writable by the next user's run.
    if (status.st_uid == ::geteuid())
        bestEffort(::fchmod(opened, 0666));
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char text[512] = {};
            const ssize_t got = ::pread(opened, text, sizeof text - 1, 0);
            const QStringList fields = QString::fromUtf8(text, got > 0 ? static_cast<int>(got) : 0).split('\n');
            if (fields.size() >= 4 && !fields[0].isEmpty()) {
                holder_ = "process " + fields[0].toStdString();
                if (!fields[1].isEmpty())
                    holder_ += " (" + fields[1].toStdString() + ")";
                holder_ += ", since " +
                           QDateTime::fromSecsSinceEpoch(fields[2].toLongLong()).toString("yyyy-MM-dd HH:mm:ss").toStdString() +
                           ", started by user " + fields[3].toStdString();
            }
        } else {
            holder_ = "nobody: the lock file " + path.toStdString() + " cannot be locked (" + std::strerror(error) + ")";
        }
        ::close(opened);
        return false;
    }
    fd = opened;
    const struct passwd* user = ::getpwuid(::geteuid());
    const QByteArray info = QByteArray::number(QCoreApplication::applicationPid()) + "\n" +
                            QCoreApplication::applicationName().toUtf8() + "\n" +
                            QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "\n" +
                            (user ? QByteArray(user->pw_name) : QByteArray::number(::geteuid())) + "\n";
    // Only a file this user may write gets the holder's words; the lock holds either way.
    bestEffort(::ftruncate(fd, 0));
    bestEffort(::pwrite(fd, info.constData(), static_cast<size_t>(info.size()), 0));
    return true;
}

#endif
