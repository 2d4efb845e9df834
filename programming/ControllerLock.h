#pragma once
// One programming run per controller on this machine at a time, whichever process runs it (the
// window or kelvane-cli): a lock file per controller address in the user's cache folder. A lock
// left by a process that died is taken over.

#include <QLockFile>
#include <QString>

#include <memory>
#include <string>

class ControllerLock {
public:
    explicit ControllerLock(const QString& ip);
    ~ControllerLock();
    ControllerLock(const ControllerLock&) = delete;
    ControllerLock& operator=(const ControllerLock&) = delete;

    // At once: true when this process holds the lock now (until destruction).
    bool tryLock();
    // Who holds it, after a failed tryLock: "process 1234 (kelvane-cli), since 2026-12-15 12:34:56",
    // or why the lock could not be taken.
    std::string holder() const;
    // The refusal for the log and the terminal.
    std::string refusal() const;

    // Where the lock files lie.
    static QString folder();

private:
    QString ip;
    QString path;
    std::unique_ptr<QLockFile> file;
};
