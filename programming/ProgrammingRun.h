#pragma once
// One controller's programming run, in the window's order: the programming-mode datagrams, the
// start wait, the loader switch with the C28 restart, both identities and the matching packages,
// Core 1, the C28 start, Core 2. The window takes the steps one at a time as its stages come;
// prepare() and program() take them straight through on the calling thread.
//
// Log lines and progress of the run, also those of its core threads, go to the log context
// and progress sink of the thread that constructed it (none in the window: as before).

#include "images/FirmwareInfo.h"
#include "loader/ExchangePolicy.h"
#include "loader/LoaderClient.h"
#include "log/LogContext.h"
#include "log/RunCause.h"
#include "programming/Progress.h"
#include "programming/WriteMode.h"
#include "wire/WireContract.h"

#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class ControllerLock;
class QLoaderInit;
class QLoaderThread;

class ProgrammingRun {
public:
    // The start wait: ten ticks give the application about a second to get ready for the switch.
    static constexpr int startTicks = 10;
    static constexpr std::chrono::milliseconds startTickInterval{100};
    // The loader clients' answer time-out during runs (loaderReceiveTimeoutMs is process-wide:
    // the window and kelvane-cli set it once, for all their runs).
    static constexpr int loaderAnswerTimeoutMs = ExchangePolicy::runAnswerTimeoutMs;

    enum class Stage { ProgrammingMode, Loader, Identities, Core1, Core2, Done };
    enum class Failure {
        None,
        ProgrammingMode,   // the datagrams could not be sent
        ControllerBusy,    // another run on this computer holds the controller
        LoaderSwitch,      // the loader did not answer
        NoFirmware,        // no package fits the identities
        NotChosen,         // the chooser took none of several
        Core1Start,        // identity check or thread start refused
        Core1,
        Core2Start,
        Core2,
        Stopped,           // on request, at a safe point: nothing erased, or a reset vector left erased
    };

    explicit ProgrammingRun(QString ip, uint16_t httpPort = wire::httpPort);
    ~ProgrammingRun();
    ProgrammingRun(const ProgrammingRun&) = delete;
    ProgrammingRun& operator=(const ProgrammingRun&) = delete;

    const QString& ip() const { return address; }
    // The first cause of a failure noted so far by the run or its core threads; empty if none.
    std::string cause() const;

    // --- The steps, one at a time ---
    // False (logged) for an address that does not parse, when another run on this computer holds
    // the controller (lockRefusal() then says which) and when a datagram cannot be sent. The run
    // holds the controller from here on until it is destroyed.
    bool requestProgrammingMode();
    const std::string& lockRefusal() const { return refusal; }
    // A fresh connection, the HTTP request, the wait for the M3 loader, then the C28 restart.
    bool switchToLoader();
    // Reads both cores' identities: the packages of the catalogue that fit them.
    QList<FirmwareInfo> matchingPackages(const QList<FirmwareInfo>& catalogue);
    // An unstarted thread on the core's loader client, owned by the caller; Core 2 connects
    // again when Core 1 released the connection, Core 1 gets none (null) without one.
    QLoaderThread* newCoreThread(bool c28);
    // After the Core 1 thread: starts the C28 core whatever the result, drops the connection.
    void finishCore1();
    // Drops the connection (threads still holding a client keep theirs alive).
    void release();
    bool connected() const { return loaderInit != nullptr; }
    std::shared_ptr<LoaderClient> client(bool c28);
    // Leaves the loaders of the cores given a start address (an image's, after its flash
    // verified), the C28 core started as after a run; a core without one stays in its loader.
    void startPrograms(std::optional<uint32_t> c28Start, std::optional<uint32_t> m3Start);

    // --- Straight through ---
    struct Report {
        Failure failure = Failure::None;
        int errorCode = 0;             // the failed core thread's code
        int matches = 0;               // packages that fit
        FirmwareInfo package;          // the chosen one
        std::string reason;            // the chooser's, when it chose none; the lock's refusal
        // Which cores left their loaders for their programs; the others wait for a restart.
        bool core1Started = false;
        bool core2Started = false;
        std::string cause;             // the first cause of the failure, when one was found
        // Per core whose flash pass ran: sectors skipped, written, verified.
        std::optional<SectorCounts> core1Sectors;
        std::optional<SectorCounts> core2Sectors;
    };
    // Index into matches, or -1 with a reason (the run then fails with NotChosen).
    using Chooser = std::function<int(const QList<FirmwareInfo>& matches, std::string& reason)>;
    using StageObserver = std::function<void(Stage)>;

    void setStageObserver(StageObserver observer) { stageObserver = std::move(observer); }
    // For the core threads made from here on.
    void setWriteMode(WriteMode mode) { writeMode = mode; }
    // Set from any thread: prepare() and program() stop at the next safe point with Stopped (a core
    // being programmed stops before its next piece). The flag must outlive the run.
    void setStopRequest(const std::atomic<bool>* request) { stopRequest = request; }
    // From the programming-mode request to a chosen package; the device is then in its loader.
    Report prepare(const QList<FirmwareInfo>& catalogue, const Chooser& choose);
    // Both cores of the package prepared, as the window runs them.
    Report program(const FirmwareInfo& package);

    // The one table of the run's failure texts: the window shows them translated (context
    // "Kelvane"), the CLI as they are. %1 stands for the failed core thread's error code.
    static const char* failureMessage(Failure failure);
    // The text untranslated, the error code put in.
    static std::string failureText(Failure failure, int errorCode);
    // What the operator must do about cores left in their loaders; empty when none is.
    static std::string loaderNotice(bool core1InLoader, bool core2InLoader);

private:
    struct CoreOutcome {
        bool checked = false;          // identity matched, thread ran
        int errorCode = -1;
        bool programStarted = false;
        SectorCounts sectors;
    };
    CoreOutcome runCore(bool c28, const std::shared_ptr<MemoryData>& image);
    void enter(Stage stage);
    bool stopRequested() const { return stopRequest && stopRequest->load(); }

    QString address;
    uint16_t httpPort;
    std::unique_ptr<QLoaderInit> loaderInit;
    std::shared_ptr<LogContext> logContext;
    std::shared_ptr<RunCause> runCause;
    ProgressSink progressSink;
    StageObserver stageObserver;
    const std::atomic<bool>* stopRequest = nullptr;
    WriteMode writeMode = WriteMode::Full;
    std::unique_ptr<ControllerLock> lock;
    std::string refusal;
};
