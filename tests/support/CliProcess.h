#pragma once
// kelvane-cli run as a child process, with what it printed as the tests compare it.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <string>

namespace testsupport {

struct CliResult {
    int exitCode = -1;   // -1: did not end, crashed or was killed
    std::string out;
    std::string err;
};

// Windows' text mode writes every line end as CR LF; the tests compare LF.
inline std::string printedText(QByteArray bytes)
{
#ifdef _WIN32
    bytes.replace("\r\n", "\n");
#endif
    return bytes.toStdString();
}

// How a run that did not end by itself ended, for the failure message: a start that failed, a
// crash (its raw exit code is the exception's on Windows) or a kill.
inline std::string abnormalEnd(const QProcess& process, const char* what)
{
    return std::string("[runCli: ") + what + ": " + process.errorString().toStdString() + " (QProcess error " +
           std::to_string(int(process.error())) + ", exit status " + std::to_string(int(process.exitStatus())) +
           ", exit code 0x" + QString::number(uint(process.exitCode()), 16).toStdString() + ")]\n";
}

// What the process printed and how it ended, once it has ended.
inline CliResult cliResult(QProcess& process)
{
    CliResult result;
    if (process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.out = printedText(process.readAllStandardOutput());
    result.err = printedText(process.readAllStandardError());
    return result;
}

// Runs the program to its end; after timeoutMs it is killed (exit code -1).
inline CliResult runCli(const QString& program, const QString& workDir, const QStringList& args, int timeoutMs,
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workDir);
    // Under Wine the start itself fails now and then ("Process failed to start: Internal error.",
    // before the program runs at all): a start that failed is tried again; a crash never is.
    for (int attempt = 1;; ++attempt) {
        process.start(program, args);
        if (process.waitForStarted(timeoutMs) || process.error() != QProcess::FailedToStart || attempt == 3)
            break;
        QThread::msleep(100);
    }
    if (!process.waitForFinished(timeoutMs)) {
        const std::string why = abnormalEnd(process, "did not finish");
        process.kill();
        process.waitForFinished();
        CliResult killed = cliResult(process);
        killed.exitCode = -1;
        killed.err += why;
        return killed;
    }
    CliResult result = cliResult(process);
    if (process.exitStatus() != QProcess::NormalExit)
        result.err += abnormalEnd(process, "crashed");
    return result;
}

}  // namespace testsupport
