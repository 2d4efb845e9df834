#include "programming/ProgrammingRun.h"

#include "images/FirmwareCatalogue.h"
#include "programming/ControllerLock.h"
#include "log/LogStream.h"
#include "programming/ProgrammingMode.h"
#include "programming/QLoaderInit.h"
#include "programming/QLoaderThread.h"

#include <boost/asio/ip/address.hpp>

#include <exception>
#include <thread>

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

constexpr unsigned long stopPollMs = 50;

}  // namespace

ProgrammingRun::ProgrammingRun(QString ip, uint16_t httpPort)
    : address(std::move(ip)), httpPort(httpPort), logContext(LogContext::current()),
      runCause(std::make_shared<RunCause>()), progressSink(ProgressScope::current())
{
}

ProgrammingRun::~ProgrammingRun() = default;

std::string ProgrammingRun::cause() const
{
    return runCause->text();
}

bool ProgrammingRun::requestProgrammingMode()
{
    RunCause::Scope causeScope(runCause);
    const std::string ipText = address.toUtf8().toStdString();
    boost::system::error_code parseError;
    boost::asio::ip::make_address(ipText, parseError);
    if (parseError) {
        logStream() << "Not an IP address: \"" << ipText << "\"\n";
        noteRunCause("\"" + ipText + "\" is not an IP address");
        return false;
    }
    if (!lock) {
        auto taken = std::make_unique<ControllerLock>(address);
        if (!taken->tryLock()) {
            refusal = taken->refusal();
            logStream() << refusal << "\n";
            return false;
        }
        lock = std::move(taken);
    }
    try {
        return sendProgrammingModeRequest(ipText);
    } catch (const std::exception& error) {
        logStream() << "Programming mode request failed: " << error.what() << "\n";
        // Out of sockets or memory, the system's own words say so better than ours.
        noteRunCause(std::string("the programming mode request could not be sent: ") + error.what());
        return false;
    }
}

bool ProgrammingRun::switchToLoader()
{
    loaderInit.reset();
    RunCause::Scope causeScope(runCause);
    loaderInit = std::make_unique<QLoaderInit>(address);
    if (!loaderInit->switchToLoader(httpPort)) {
        noteRunCause("no loader answered at " + address.toStdString() +
                     " after the loader start request (is it the controller's address, and is it on?)");
        return false;
    }
    loaderInit->restartC28();
    return true;
}

QList<FirmwareInfo> ProgrammingRun::matchingPackages(const QList<FirmwareInfo>& catalogue)
{
    if (!loaderInit)
        return {};
    RunCause::Scope causeScope(runCause);
    const DeviceInfo c28 = loaderInit->readDeviceInfo(true);
    const DeviceInfo arm = loaderInit->readDeviceInfo(false);
    QList<FirmwareInfo> matches = matchingFirmware(catalogue, arm, c28);
    if (matches.isEmpty())
        noteRunCause(noMatchCause(c28, arm, catalogue.size()));
    return matches;
}

QLoaderThread* ProgrammingRun::newCoreThread(bool c28)
{
    QLoaderThread* thread = nullptr;
    if (c28) {
        if (!loaderInit)
            return nullptr;
        thread = new RunThread<QC28LoaderThread>(loaderInit->client(true), logContext, progressSink);
    } else {
        // The device is still in its loader after Core 1: a new connection needs no switch.
        if (!loaderInit)
            loaderInit = std::make_unique<QLoaderInit>(address);
        thread = new RunThread<QM3LoaderThread>(loaderInit->client(false), logContext, progressSink);
    }
    thread->setRunCause(runCause, c28 ? "Core 1" : "Core 2");
    thread->setWriteMode(writeMode);
    return thread;
}

void ProgrammingRun::finishCore1()
{
    if (loaderInit)
        loaderInit->startC28();
    loaderInit.reset();
}

void ProgrammingRun::release()
{
    loaderInit.reset();
}

std::shared_ptr<LoaderClient> ProgrammingRun::client(bool c28)
{
    if (!loaderInit)
        loaderInit = std::make_unique<QLoaderInit>(address);
    return loaderInit->client(c28);
}

void ProgrammingRun::startPrograms(std::optional<uint32_t> c28Start, std::optional<uint32_t> m3Start)
{
    // Core 1 first: its loader is reached through Core 2's, which is gone once Core 2 starts.
    if (c28Start) {
        logStream() << "Starting Core 1 program at " << toHex(*c28Start, 8) << "\n";
        client(true)->startProgram(*c28Start);
        finishCore1();
    }
    if (m3Start) {
        logStream() << "Starting Core 2 program at " << toHex(*m3Start, 8) << "\n";
        client(false)->startProgram(*m3Start);
    }
    release();
}

void ProgrammingRun::enter(Stage stage)
{
    if (stageObserver)
        stageObserver(stage);
}

ProgrammingRun::Report ProgrammingRun::prepare(const QList<FirmwareInfo>& catalogue, const Chooser& choose)
{
    Report report;
    auto fail = [&](Failure failure) {
        report.failure = failure;
        report.cause = cause();
        return report;
    };
    auto stopped = [&] {
        if (stopRequested())
            report.failure = Failure::Stopped;
        return stopRequested();
    };
    enter(Stage::ProgrammingMode);
    if (stopped())
        return report;
    if (!requestProgrammingMode()) {
        fail(refusal.empty() ? Failure::ProgrammingMode : Failure::ControllerBusy);
        report.reason = refusal;
        return report;
    }
    for (int tick = 1; tick <= startTicks; ++tick) {
        std::this_thread::sleep_for(startTickInterval);
        postProgress(tick * 100 / startTicks);
        if (stopped())
            return report;
    }
    enter(Stage::Loader);
    if (!switchToLoader())
        return fail(Failure::LoaderSwitch);
    if (stopped())
        return report;
    enter(Stage::Identities);
    const QList<FirmwareInfo> matches = matchingPackages(catalogue);
    report.matches = matches.size();
    if (matches.isEmpty())
        return fail(Failure::NoFirmware);
    const int chosen = choose(matches, report.reason);
    if (chosen < 0 || chosen >= matches.size())
        return fail(Failure::NotChosen);
    report.package = matches[chosen];
    stopped();
    return report;
}

ProgrammingRun::Report ProgrammingRun::program(const FirmwareInfo& package)
{
    Report report;
    report.package = package;
    auto finish = [&](Failure failure, int errorCode) {
        report.failure = failure;
        report.errorCode = errorCode;
        if (failure != Failure::None)
            report.cause = cause();
        return report;
    };
    if (stopRequested())
        return finish(Failure::Stopped, 0);
    if (package.c28Image) {
        enter(Stage::Core1);
        const CoreOutcome core = runCore(true, package.c28Image);
        if (!core.checked) {
            release();
            return finish(Failure::Core1Start, 0);
        }
        finishCore1();
        report.core1Started = core.programStarted;
        report.core1Sectors = core.sectors;
        if (core.errorCode != 0) {
            release();
            return finish(stopRequested() ? Failure::Stopped : Failure::Core1, core.errorCode);
        }
    }
    if (package.armImage && stopRequested()) {
        release();
        return finish(Failure::Stopped, 0);
    }
    if (package.armImage) {
        enter(Stage::Core2);
        const CoreOutcome core = runCore(false, package.armImage);
        release();
        report.core2Started = core.programStarted;
        if (core.checked)
            report.core2Sectors = core.sectors;
        if (!core.checked)
            return finish(Failure::Core2Start, 0);
        if (core.errorCode != 0)
            return finish(stopRequested() ? Failure::Stopped : Failure::Core2, core.errorCode);
    }
    release();
    enter(Stage::Done);
    return finish(Failure::None, 0);
}

ProgrammingRun::CoreOutcome ProgrammingRun::runCore(bool c28, const std::shared_ptr<MemoryData>& image)
{
    CoreOutcome outcome;
    std::unique_ptr<QLoaderThread> thread(newCoreThread(c28));
    outcome.checked = thread && thread->checkAndStart(image, false);
    if (!outcome.checked)
        return outcome;
    while (!thread->wait(stopPollMs))
        if (stopRequested())
            thread->requestCancel();
    outcome.errorCode = thread->errorCode();
    outcome.programStarted = thread->programStarted();
    outcome.sectors = thread->sectorCounts();
    return outcome;
}

std::string ProgrammingRun::loaderNotice(bool core1InLoader, bool core2InLoader)
{
    if (core1InLoader && core2InLoader)
        return "Core 1 and Core 2 stay in their loaders: restart the controller to run its firmware";
    if (core1InLoader || core2InLoader)
        return std::string(core1InLoader ? "Core 1" : "Core 2") +
               " stays in its loader: restart the controller to run its firmware";
    return {};
}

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
    return (text.contains(QLatin1String("%1")) ? text.arg(errorCode) : text).toStdString();
}
