#include "programming/ProgrammingRun.h"

#include "images/FirmwareCatalogue.h"
#include "programming/ControllerLock.h"
#include "log/LogStream.h"
#include "programming/ProgrammingMode.h"
#include "programming/QLoaderInit.h"
#include "programming/QLoaderThread.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <tuple>

namespace {

// A core thread that logs and reports progress where the run that made it does.
template <typename Thread>
class RunThread : public Thread {
public:
    RunThread(std::shared_ptr<LoaderClient> client, std::shared_ptr<LogContext> log, ProgressSink progress)
        : Thread(std::move(client)), log(std::move(log)), progress(std::move(progress))
    {
    }

protected:
    // Runs on the new thread, so the log and progress sink handed over at construction are put in
    // place here, around the base class's whole run.
    void run() override
    {
        LogContext::Scope logScope(log);
        ProgressScope progressScope(progress);
        Thread::run();
    }

private:
    std::shared_ptr<LogContext> log;
    ProgressSink progress;
};

std::string identityText(const char* core, const DeviceInfo& info)
{
    if (info.devId == 255)
        return std::string(core) + ": no answer to the device information request";
    return std::string(core) + ": id=" + std::to_string(info.devId) + " mod=" + std::to_string(info.modId);
}

// A loader that did not answer in time is told apart from one that answered with an identity
// that no package is made for.
std::string noMatchCause(const DeviceInfo& c28, const DeviceInfo& arm, int packages)
{
    if (c28.devId == 255 && arm.devId == 255)
        return "neither core's loader answered the device information request in time";
    return "none of the " + std::to_string(packages) + " firmware packages fits the identities the loaders reported (" +
           identityText("Core 1", c28) + "; " + identityText("Core 2", arm) + ")";
}

// The longest a stop request waits in runCore() before it is passed on to the core's thread.
constexpr unsigned long stopPollMs = 50;

// What the run is about to write, so that the log alone tells which bytes went to the device.
void logPackage(const FirmwareInfo& package)
{
    // An image without a known hash gets no digest text at all, rather than an empty one.
    auto digest = [](const QString& sha256) { return sha256.isEmpty() ? std::string() : " SHA-256 " + sha256.toStdString(); };
    std::string line = "Package: " + package.info.toStdString();
    if (!package.packageFile.isEmpty())
        line += ", " + package.packageFile.toStdString() + digest(package.packageSha256);
    line += ", " + (package.signer.isEmpty() ? std::string("unsigned") : "signed by " + package.signer.toStdString());
    logStream() << line << "\n";
    for (const auto& [core, file, sha256] : {std::tuple("Core 1", package.c28File, package.c28Sha256),
                                             std::tuple("Core 2", package.armFile, package.armSha256)})
        if (!file.isEmpty())
            logStream() << std::string("Package ") + core + " file: " + file.toStdString() + digest(sha256) + "\n";
}

}  // namespace

ProgrammingRun::ProgrammingRun(const ControllerAddress& address, RunSettings settings)
    : controller(address), runSettings(settings), logContext(LogContext::current()),
      progressSink(ProgressScope::current())
{
}

ProgrammingRun::~ProgrammingRun() = default;

ProgrammingRun::Report& ProgrammingRun::fail(Report& report, Failure failure) const
{
    report.failure = failure;
    report.cause = runCause.text();
    return report;
}

// The report is updated before the gates hear of the stage, so a run that ends there already names
// it.
void ProgrammingRun::enter(Stage stage, Report& report, Gates& gates)
{
    report.reached = stage;
    gates.stageEntered(stage);
}

ProgrammingRun::Report ProgrammingRun::requestProgrammingMode()
{
    LogContext::Scope logScope(logContext);
    Report report;
    modeRequested = true;
    if (!lock) {
        auto taken = std::make_unique<ControllerLock>(QString::fromStdString(controller.text()));
        if (!taken->tryLock()) {
            report.reason = taken->refusal();
            logStream() << report.reason << "\n";
            return fail(report, Failure::ControllerBusy);
        }
        lock = std::move(taken);
    }
    try {
        const SendResult sent = sendProgrammingModeRequest(controller);
        if (sent)
            return report;
        runCause.note(sent.failure);
    } catch (const std::exception& error) {
        logStream() << "Programming mode request failed: " << error.what() << "\n";
        // Out of sockets or memory, the system's own words say so better than ours.
        runCause.note(std::string("the programming mode request could not be sent: ") + error.what());
    }
    return fail(report, Failure::ProgrammingMode);
}

std::optional<std::string> ProgrammingRun::switchToLoader()
{
    loaderInit.reset();
    loaderInit = std::make_unique<QLoaderInit>(controller, runSettings.policy);
    if (!loaderInit->switchToLoader(runSettings.httpPort)) {
        // A request that never left is the first cause; the loader's silence follows from it.
        const std::string& unsent = loaderInit->loaderStartFailure();
        return (unsent.empty() ? std::string()
                               : "the loader start request to " + controller.text() + " port " +
                                     std::to_string(runSettings.httpPort) + " could not be sent (" + unsent + "), and ") +
               "no loader answered at " + controller.text() +
               " after the loader start request (is it the controller's address, and is it on?)";
    }
    loaderInit->restartC28();
    noteLoaderFailures();
    return std::nullopt;
}

void ProgrammingRun::noteLoaderFailures()
{
    if (!loaderInit)
        return;
    for (Core core : {Core::C28, Core::M3})
        runCause.note(loaderInit->client(core)->takeFailureCause());
}

QList<FirmwareInfo> ProgrammingRun::matchingPackages(const QList<FirmwareInfo>& catalogue, Report& report)
{
    const DeviceInfo c28 = loaderInit->readDeviceInfo(Core::C28);
    const DeviceInfo arm = loaderInit->readDeviceInfo(Core::M3);
    if (c28.devId != 255)
        report.c28Identity = c28;
    if (arm.devId != 255)
        report.armIdentity = arm;
    QList<FirmwareInfo> matches = matchingFirmware(catalogue, arm, c28);
    noteLoaderFailures();
    if (matches.isEmpty())
        runCause.note(noMatchCause(c28, arm, catalogue.size()));
    return matches;
}

QLoaderInit& ProgrammingRun::connection()
{
    // After Core 1 the device is still in its loader: a new connection needs no switch.
    if (!loaderInit)
        loaderInit = std::make_unique<QLoaderInit>(controller, runSettings.policy);
    return *loaderInit;
}

std::unique_ptr<QLoaderThread> ProgrammingRun::newCoreThread(Core core)
{
    std::unique_ptr<QLoaderThread> thread;
    if (core == Core::C28) {
        // Core 1 is reached only through the connection the switch made.
        if (!loaderInit)
            return nullptr;
        thread = std::make_unique<RunThread<QC28LoaderThread>>(loaderInit->client(Core::C28), logContext, progressSink);
    } else {
        thread = std::make_unique<RunThread<QM3LoaderThread>>(connection().client(Core::M3), logContext, progressSink);
    }
    thread->setWriteMode(runSettings.writeMode);
    return thread;
}

void ProgrammingRun::finishCore1()
{
    if (loaderInit)
        loaderInit->startC28();
    noteLoaderFailures();
    loaderInit.reset();
}

void ProgrammingRun::release()
{
    loaderInit.reset();
}

std::shared_ptr<LoaderClient> ProgrammingRun::client(Core core)
{
    return connection().client(core);
}

void ProgrammingRun::startPrograms(std::optional<uint32_t> c28Start, std::optional<uint32_t> m3Start)
{
    // Either address may be absent and that core is then left alone. client() opens a connection
    // if there is none, so this also works after a run has released its own.
    LogContext::Scope logScope(logContext);
    // Core 1 first: its loader is reached through Core 2's, which is gone once Core 2 starts.
    if (c28Start) {
        logStream() << "Starting Core 1 program at " << toHex(*c28Start, 8) << "\n";
        client(Core::C28)->startProgram(*c28Start);
        finishCore1();
    }
    if (m3Start) {
        logStream() << "Starting Core 2 program at " << toHex(*m3Start, 8) << "\n";
        client(Core::M3)->startProgram(*m3Start);
    }
    release();
}

ProgrammingRun::Report ProgrammingRun::prepare(const QList<FirmwareInfo>& catalogue, Gates& gates)
{
    LogContext::Scope logScope(logContext);
    ProgressScope progressScope(progressSink);
    Report report;
    auto stopped = [&] {
        if (stopRequested())
            report.failure = Failure::Stopped;
        return stopRequested();
    };
    enter(Stage::ProgrammingMode, report, gates);
    if (stopped())
        return report;
    if (programmablePackages(catalogue) == 0) {
        runCause.note(nothingProgrammable);
        return fail(report, Failure::NoFirmware);
    }
    if (!modeRequested) {
        report = requestProgrammingMode();
        if (report.failure != Failure::None)
            return report;
    }
    for (int tick = 1; tick <= startTicks; ++tick) {
        std::this_thread::sleep_for(startTickInterval);
        postProgress(tick * 100 / startTicks);
        if (stopped())
            return report;
    }
    enter(Stage::Loader, report, gates);
    if (const std::optional<std::string> failed = switchToLoader()) {
        runCause.note(*failed);
        return fail(report, Failure::LoaderSwitch);
    }
    if (stopped())
        return report;
    enter(Stage::Identities, report, gates);
    const QList<FirmwareInfo> matches = matchingPackages(catalogue, report);
    report.matches = matches.size();
    if (matches.isEmpty())
        return fail(report, Failure::NoFirmware);
    const int chosen = gates.choose(matches, report.reason);
    if (chosen < 0 || chosen >= matches.size())
        return fail(report, Failure::NotChosen);
    report.package = matches[chosen];
    logPackage(report.package);
    report.prepared = !stopped();
    return report;
}

ProgrammingRun::Report ProgrammingRun::program(const Report& prepared, Gates& gates)
{
    LogContext::Scope logScope(logContext);
    ProgressScope progressScope(progressSink);
    Report report = prepared;
    auto end = [&](Failure failure, int errorCode) -> Report& {
        release();
        report.errorCode = errorCode;
        return failure == Failure::None ? report : fail(report, failure);
    };
    const FirmwareInfo& package = report.package;
    const auto stopNow = [&](Core core) { return stopRequested() || !gates.proceed(core) || stopRequested(); };
    if (package.c28Image) {
        if (stopNow(Core::C28))
            return end(Failure::Stopped, 0);
        enter(Stage::Core1, report, gates);
        report.core1 = runCore(Core::C28, package.c28Image, gates);
        if (report.core1.outcome == CoreOutcome::Failed && !report.core1.sectors)
            return end(Failure::Core1Start, 0);
        // Started whatever the result: a C28 left in its loader holds the relay.
        finishCore1();
        gates.coreEnded(Core::C28, report.core1);
        if (report.core1.outcome == CoreOutcome::Stopped)
            return end(Failure::Stopped, report.core1.errorCode);
        if (report.core1.outcome == CoreOutcome::Failed)
            return end(Failure::Core1, report.core1.errorCode);
    }
    if (package.armImage) {
        if (stopNow(Core::M3))
            return end(Failure::Stopped, 0);
        enter(Stage::Core2, report, gates);
        report.core2 = runCore(Core::M3, package.armImage, gates);
        release();
        if (report.core2.outcome == CoreOutcome::Failed && !report.core2.sectors)
            return end(Failure::Core2Start, 0);
        gates.coreEnded(Core::M3, report.core2);
        if (report.core2.outcome == CoreOutcome::Stopped)
            return end(Failure::Stopped, report.core2.errorCode);
        if (report.core2.outcome == CoreOutcome::Failed)
            return end(Failure::Core2, report.core2.errorCode);
    }
    end(Failure::None, 0);
    enter(Stage::Done, report, gates);
    return report;
}

ProgrammingRun::Report ProgrammingRun::execute(const QList<FirmwareInfo>& catalogue, Gates& gates)
{
    const Report prepared = prepare(catalogue, gates);
    // prepare() leaves the connection open even when it fails, so it is closed here; program()
    // closes it itself.
    if (prepared.failure != Failure::None) {
        release();
        return prepared;
    }
    return program(prepared, gates);
}

CoreReport ProgrammingRun::runCore(Core core, const std::shared_ptr<MemoryData>& image, Gates& gates)
{
    CoreReport outcome;
    std::unique_ptr<QLoaderThread> thread = newCoreThread(core);
    // The thread notes a cause only where it failed; the run's names the core.
    const auto takeCause = [&] {
        outcome.cause = thread ? thread->failureCause() : std::string();
        if (!outcome.cause.empty())
            runCause.note(std::string(core == Core::C28 ? "Core 1" : "Core 2") + ": " + outcome.cause);
    };
    const bool checked = thread && thread->checkAndStart(image, false);
    if (!checked) {
        // Noted before the front end hears of it: it shows the cause at once.
        takeCause();
        gates.coreStarted(core, false);
        outcome.outcome = CoreOutcome::Failed;
        return outcome;
    }
    gates.coreStarted(core, true);
    while (!thread->wait(stopPollMs))
        if (stopRequested())
            thread->requestCancel();
    outcome.errorCode = thread->errorCode();
    outcome.started = thread->programStarted();
    outcome.sectors = thread->sectorCounts();
    takeCause();
    if (outcome.errorCode != 0)
        outcome.outcome = stopRequested() ? CoreOutcome::Stopped : CoreOutcome::Failed;
    else
        outcome.outcome = outcome.sectors->written == 0 && outcome.sectors->skipped > 0 ? CoreOutcome::Skipped
                                                                                        : CoreOutcome::Written;
    return outcome;
}

// One image is enough for a package to count; entries with neither cannot be programmed, and
// prepare() gives up when the total is 0.
int ProgrammingRun::programmablePackages(const QList<FirmwareInfo>& catalogue)
{
    return int(std::count_if(catalogue.begin(), catalogue.end(),
                             [](const FirmwareInfo& package) { return package.c28Image || package.armImage; }));
}

// Empty when neither core is left in its loader, so the caller has nothing to show.
std::string ProgrammingRun::loaderNotice(bool core1InLoader, bool core2InLoader)
{
    if (core1InLoader && core2InLoader)
        return "Core 1 and Core 2 stay in their loaders: restart the controller to run its firmware";
    if (core1InLoader || core2InLoader)
        return std::string(core1InLoader ? "Core 1" : "Core 2") +
               " stays in its loader: restart the controller to run its firmware";
    return {};
}

// QT_TRANSLATE_NOOP only marks the text for translation and returns it unchanged, so callers get
// the English source with any %1 still in place. The return after the switch covers values outside
// the enumeration.
const char* ProgrammingRun::failureMessage(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "";
    case Failure::ProgrammingMode:
        return QT_TRANSLATE_NOOP("Kelvane", "Cannot enable programming mode");
    case Failure::ControllerBusy:
        return QT_TRANSLATE_NOOP("Kelvane", "The controller is being programmed by another run on this computer");
    case Failure::LoaderSwitch:
        return QT_TRANSLATE_NOOP("Kelvane", "Cannot switch the device to programming mode");
    case Failure::NoFirmware:
        return QT_TRANSLATE_NOOP("Kelvane", "Cannot find the firmware for this device");
    case Failure::NotChosen:
        return QT_TRANSLATE_NOOP("Kelvane", "No firmware package chosen");
    case Failure::Core1Start:
    case Failure::Core2Start:
        return QT_TRANSLATE_NOOP("Kelvane", "Unable to start programming");
    case Failure::Core1:
        return QT_TRANSLATE_NOOP("Kelvane", "Error programming the Core 1, error code %1");
    case Failure::Core2:
        return QT_TRANSLATE_NOOP("Kelvane", "Error programming the Core 2, error code %1");
    case Failure::Stopped:
        return QT_TRANSLATE_NOOP("Kelvane", "Programming stopped on request");
    }
    return "";
}

std::string ProgrammingRun::failureText(Failure failure, int errorCode)
{
    const QString text = QString::fromLatin1(failureMessage(failure));
    // Only the two core errors contain %1, and QString::arg() warns when there is no placeholder,
    // hence the test. Core1 with code 7 gives "Error programming the Core 1, error code 7"; for
    // the other failures the code is ignored.
    return (text.contains(QLatin1String("%1")) ? text.arg(errorCode) : text).toStdString();
}
