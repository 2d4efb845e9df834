#pragma once
// One kelvane-devsim child process: started, awaited until it says every port is bound, and
// stopped by its own process id. Shared by the tests and benchmarks that drive the tool.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

class DevSimProcess {
public:
    static constexpr int startTimeoutMs = 15000;
    static constexpr int stopTimeoutMs = 10000;

    DevSimProcess() = default;
    DevSimProcess(const DevSimProcess&) = delete;
    DevSimProcess& operator=(const DevSimProcess&) = delete;
    ~DevSimProcess() { stop(); }

    static QString defaultProgram() { return QStringLiteral(KELVANE_DEVSIM); }

    // Its standard error goes to ours instead of being kept for stdErr().
    void forwardErrors() { process.setProcessChannelMode(QProcess::ForwardedErrorChannel); }

    bool start(const QStringList& args, const QString& program = defaultProgram())
    {
        process.start(program, args);
        if (!process.waitForStarted(startTimeoutMs))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < startTimeoutMs && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            printed += process.readAllStandardOutput();
            if (printed.contains("kelvane-devsim ready"))
                return true;
        }
        return false;
    }

    // SIGTERM to this child only, then SIGKILL if it does not end.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(stopTimeoutMs)) {
            process.kill();
            process.waitForFinished(stopTimeoutMs);
        }
    }

    // Power cut from outside: SIGKILL, and waits until it is gone.
    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(stopTimeoutMs);
    }

    bool running() const { return process.state() != QProcess::NotRunning; }

    // Waits for the process to end by itself: its exit code, 137 when killed by a signal,
    // -1 while it still runs.
    int waitForExit(int timeoutMs)
    {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 137;
    }

    QString stdErr() { return QString::fromUtf8(process.readAllStandardError()); }
    // Everything it printed so far on standard output, then what is left on standard error.
    std::string output()
    {
        printed += process.readAllStandardOutput();
        printed += process.readAllStandardError();
        return printed.toStdString();
    }
    qint64 pid() const { return process.processId(); }

private:
    QProcess process;
    QByteArray printed;
};
