#pragma once
// One programming run per controller on this computer at a time, whichever process runs it (the
// window or kelvane-cli) and whichever user started it: on Linux a lock file per controller address
// in a system-wide folder every user may write (/run/lock/kelvane), held with flock() so that the
// system frees it when its holder ends; on Windows a semaphore in the Global namespace that every
// user may open.

#include <QString>

#include <string>

class ControllerLock {
public:
    explicit ControllerLock(const QString& ip);
    ~ControllerLock();
    ControllerLock(const ControllerLock&) = delete;
    ControllerLock& operator=(const ControllerLock&) = delete;

    // At once: true when this process holds the lock now (until destruction).
    bool tryLock();
    // Who holds it, after a failed tryLock: "process 1234 (kelvane-cli), since 2026-12-15
    // 12:34:56, started by user alice", or why the lock could not be taken.
    std::string holder() const;
    // The refusal for the log and the terminal.
    std::string refusal() const;

    // Where the locks lie: the folder on Linux, the name prefix on Windows.
    static QString folder();

private:
    QString ip;
    QString path;
    std::string holder_;
#ifdef _WIN32
    void* handle = nullptr;
#else
    int fd = -1;
#endif
};
