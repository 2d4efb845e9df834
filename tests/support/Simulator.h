#pragma once
// One simulated controller for a test: a kelvane-devsim process on a loopback address of its own
// (harness/TestAddress.h) with a state directory, started and stopped by its process id.
// Every layer's tests start their simulators through this class.

#include "harness/DevSimProcess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <string>

class Simulator {
public:
    // Where tests that can choose the port let the simulator serve its HTTP loader start: no
    // root needed. The window and kelvane-cli always use port 80.
    static constexpr uint16_t unprivilegedHttpPort = 8080;

    Simulator() = default;
    // Starts at once; started() tells whether it came up.
    Simulator(std::string address, QString stateDir, QStringList extraArgs, uint16_t httpPort = 80)
    {
        ready_ = start(QString::fromStdString(address), extraArgs, std::move(stateDir), httpPort);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // An empty stateDir gives it a temporary one that lives as long as this object.
    bool start(const QString& address, const QStringList& extraArgs = {}, QString stateDir = {},
               uint16_t httpPort = 80)
    {
        address_ = address.toStdString();
        httpPort_ = httpPort;
        if (stateDir.isEmpty()) {
            ownDir_ = std::make_unique<QTemporaryDir>();
            stateDir = ownDir_->path();
        }
        stateDir_ = stateDir;
        ready_ = process_.start(QStringList{"--bind", address, "--state-dir", stateDir, "--http-port",
                                            QString::number(httpPort)} +
                                extraArgs);
        return ready_;
    }

    // Its standard error goes to ours instead of being kept for output().
    void forwardErrors() { process_.forwardErrors(); }

    bool started() const { return ready_; }
    bool running() const { return process_.running(); }
    const std::string& address() const { return address_; }
    uint16_t httpPort() const { return httpPort_; }
    qint64 pid() const { return process_.pid(); }
    QString statePath() const { return stateDir_; }
    QString flashFile(bool c28) const { return stateDir_ + (c28 ? "/c28-flash.bin" : "/m3-flash.bin"); }

    // SIGTERM by process id, then waits; state.json is written on the way out.
    void stop() { process_.stop(); }
    // Power cut from outside.
    void kill() { process_.kill(); }
    // Waits for the process to end by itself (power loss): its exit code, 137 when killed by a
    // signal, -1 while it still runs.
    int waitForExit(int timeoutMs) { return process_.waitForExit(timeoutMs); }
    QString stdErr() { return process_.stdErr(); }
    std::string output() { return process_.output(); }

private:
    std::unique_ptr<QTemporaryDir> ownDir_;   // outlives the process, which writes into it on stop
    DevSimProcess process_;
    QString stateDir_;
    std::string address_;
    uint16_t httpPort_ = 80;
    bool ready_ = false;
};
