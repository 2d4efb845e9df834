#pragma once
// One controller's programming run, the one owner of its order: the programming-mode datagrams,
// the start wait, the loader switch with the C28 restart, both identities and the matching
// packages, Core 1, the C28 start, Core 2. The window and kelvane-cli both step through it on a
// worker thread; what only a front end can decide (which package, when a core goes) it asks
// through its RunGates, and what happened comes back as a typed Report.
//
// Log lines and progress of the run, also those of its core threads, go to the log context
// and progress sink of the thread that constructed it (none in the window: as before).

#include "discovery/ControllerAddress.h"
#include "images/FirmwareInfo.h"
#include "loader/ExchangePolicy.h"
#include "loader/LoaderClient.h"
#include "loader/LoaderLink.h"
#include "log/LogContext.h"
#include "log/RunCause.h"
#include "programming/Progress.h"
#include "programming/WriteMode.h"
#include "wire/DeviceInfo.h"
#include "wire/WireContract.h"

#include <QList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ControllerLock;
class QLoaderInit;
class QLoaderThread;

// Everything a run is set up with, decided before it starts.
struct RunSettings {
    ExchangePolicy policy = ExchangePolicy::recovering();
    WriteMode writeMode = WriteMode::Full;
    uint16_t httpPort = wire::httpPort;
    // Set from any thread: the run stops at its next safe point. Must outlive the run.
    const std::atomic<bool>* stopRequest = nullptr;
};

// What became of one core in a run.
enum class CoreOutcome {
    NotRun,    // never reached, or the package has no image for it
    Written,   // its flash pass erased and wrote at least one sector, and every one verified
    Skipped,   // a changed-only pass found the whole image already there
    Stopped,   // on request, before its next piece: its reset vector left erased
    Failed,    // the identity check refused it, or its flash pass failed
};

struct CoreReport {
    CoreOutcome outcome = CoreOutcome::NotRun;
    int errorCode = 0;                     // its thread's: 0, or -1 after any failure
    std::string cause;                     // why it failed, when that was found (no core name)
    std::optional<SectorCounts> sectors;   // when its flash pass ran
    bool started = false;                  // left its loader for its program

    bool succeeded() const { return outcome == CoreOutcome::Written || outcome == CoreOutcome::Skipped; }
};

class ProgrammingRun {
public:
    // The start wait: ten ticks give the application about a second to get ready for the switch.
    static constexpr int startTicks = 10;
    static constexpr std::chrono::milliseconds startTickInterval{100};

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

    struct Report {
        Failure failure = Failure::None;
        int errorCode = 0;             // the failed core thread's code
        int matches = 0;               // packages that fit
        FirmwareInfo package;          // the chosen one
        std::string reason;            // the chooser's, when it chose none; the lock's refusal
        std::string cause;             // the first cause of the failure, when one was found
        Stage reached = Stage::ProgrammingMode;
        bool prepared = false;         // a package chosen, the device in its loader, nothing stopped
        CoreReport core1;
        CoreReport core2;
        // As the loaders reported them, once read.
        std::optional<DeviceInfo> c28Identity;
        std::optional<DeviceInfo> armIdentity;

        const CoreReport& core(Core c) const { return c == Core::C28 ? core1 : core2; }
    };

    // What only the front end can answer. Called on the run's thread.
    class Gates {
    public:
        virtual ~Gates() = default;
        virtual void stageEntered(Stage) {}
        // Index into matches, or -1 with a reason (the run then fails with NotChosen).
        virtual int choose(const QList<FirmwareInfo>& matches, std::string& reason) = 0;
        // Before each core: true to program it now; false stops the run there.
        virtual bool proceed(Core) { return true; }
        // The core's identity check: whether its thread started.
        virtual void coreStarted(Core, bool) {}
        // The core's thread ended (its last progress posted); before the run moves on.
        virtual void coreEnded(Core, const CoreReport&) {}
    };

    ProgrammingRun(const ControllerAddress& address, RunSettings settings = {});
    ~ProgrammingRun();
    ProgrammingRun(const ProgrammingRun&) = delete;
    ProgrammingRun& operator=(const ProgrammingRun&) = delete;

    const ControllerAddress& address() const { return controller; }
    const RunSettings& settings() const { return runSettings; }
    // The first cause of a failure that the run's steps or its core threads found so far, named
    // with its core where a core's; empty if none.
    std::string cause() const { return runCause.text(); }

    // The first step alone, for a front end that must know its result at once: false (logged)
    // when another run on this computer holds the controller (the report's reason says which) or
    // a datagram cannot be sent. From here on the run holds the controller until it is destroyed.
    // prepare() and execute() take it themselves when it was not taken.
    Report requestProgrammingMode();

    // From the programming-mode request to a chosen package; the device is then in its loader
    // (the connection kept for what follows).
    Report prepare(const QList<FirmwareInfo>& catalogue, Gates& gates);
    // Both cores of the prepared package, then the connection dropped.
    Report program(const Report& prepared, Gates& gates);
    // The whole run: prepare(), then program() when a package was chosen; the connection is
    // dropped at the end whatever happened.
    Report execute(const QList<FirmwareInfo>& catalogue, Gates& gates);

    // After prepare(), for a caller that reads the loaders itself (verify).
    std::shared_ptr<LoaderClient> client(Core core);
    // Leaves the loaders of the cores given a start address (an image's, after its flash
    // verified), the C28 core started as after a run; a core without one stays in its loader.
    // The connection is dropped afterwards.
    void startPrograms(std::optional<uint32_t> c28Start, std::optional<uint32_t> m3Start);
    // Drops the connection.
    void release();

    // The packages of a catalogue that a run could program (any refused is not in it; one without
    // an image cannot be). With none, a run fails before anything is sent.
    static int programmablePackages(const QList<FirmwareInfo>& catalogue);
    static constexpr const char* nothingProgrammable =
        "no package of the firmware catalogue can be programmed (every refusal is in the log)";

    // The one table of the run's failure texts: the window shows them translated (context
    // "Kelvane"), the CLI as they are. %1 stands for the failed core thread's error code.
    static const char* failureMessage(Failure failure);
    // The text untranslated, the error code put in.
    static std::string failureText(Failure failure, int errorCode);
    // What the operator must do about cores left in their loaders; empty when none is.
    static std::string loaderNotice(bool core1InLoader, bool core2InLoader);

private:
    bool stopRequested() const { return runSettings.stopRequest && runSettings.stopRequest->load(); }
    void enter(Stage stage, Report& report, Gates& gates);
    Report& fail(Report& report, Failure failure) const;
    // The cause, when no loader answered.
    std::optional<std::string> switchToLoader();
    // What the loaders met during a step of the run's own (the switch, the identity reads, the
    // C28 start), kept as the run's cause when it is the first.
    void noteLoaderFailures();
    QList<FirmwareInfo> matchingPackages(const QList<FirmwareInfo>& catalogue, Report& report);
    CoreReport runCore(Core core, const std::shared_ptr<MemoryData>& image, Gates& gates);
    std::unique_ptr<QLoaderThread> newCoreThread(Core core);
    void finishCore1();
    QLoaderInit& connection();

    ControllerAddress controller;
    RunSettings runSettings;
    std::unique_ptr<QLoaderInit> loaderInit;
    std::shared_ptr<LogContext> logContext;
    RunCause runCause;
    ProgressSink progressSink;
    std::unique_ptr<ControllerLock> lock;
    bool modeRequested = false;
};
