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

constexpr unsigned long stopPollMs = 50;

}  // namespace

ProgrammingRun::ProgrammingRun(QString ip, uint16_t httpPort)
    : address(std::move(ip)), httpPort(httpPort), logContext(LogContext::current()),
      progressSink(ProgressScope::current())
{
}

ProgrammingRun::~ProgrammingRun() = default;

bool ProgrammingRun::requestProgrammingMode()
{
    const std::string ipText = address.toUtf8().toStdString();
    boost::system::error_code parseError;
    boost::asio::ip::make_address(ipText, parseError);
    if (parseError) {
        logStream() << "Not an IP address: \"" << ipText << "\"\n";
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
        systemFailure = error.what();
        return false;
    }
}

bool ProgrammingRun::switchToLoader()
{
    loaderInit.reset();
    loaderInit = std::make_unique<QLoaderInit>(address);
    if (!loaderInit->switchToLoader(httpPort))
        return false;
    loaderInit->restartC28();
    return true;
}

QList<FirmwareInfo> ProgrammingRun::matchingPackages(const QList<FirmwareInfo>& catalogue)
{
    if (!loaderInit)
        return {};
    const DeviceInfo c28 = loaderInit->readDeviceInfo(true);
    const DeviceInfo arm = loaderInit->readDeviceInfo(false);
    return matchingFirmware(catalogue, arm, c28);
}

QLoaderThread* ProgrammingRun::newCoreThread(bool c28)
{
    if (c28) {
        if (!loaderInit)
            return nullptr;
        return new RunThread<QC28LoaderThread>(loaderInit->client(true), logContext, progressSink);
    }
    // The device is still in its loader after Core 1: a new connection needs no switch.
    if (!loaderInit)
        loaderInit = std::make_unique<QLoaderInit>(address);
    return new RunThread<QM3LoaderThread>(loaderInit->client(false), logContext, progressSink);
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

void ProgrammingRun::startPrograms(uint32_t c28Start, uint32_t m3Start)
{
    logStream() << "Starting Core 1 program at " << toHex(c28Start, 8) << "\n";
    client(true)->startProgram(c28Start);
    finishCore1();
    logStream() << "Starting Core 2 program at " << toHex(m3Start, 8) << "\n";
    client(false)->startProgram(m3Start);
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
    auto stopped = [&] {
        if (stopRequested())
            report.failure = Failure::Stopped;
        return stopRequested();
    };
    enter(Stage::ProgrammingMode);
    if (stopped())
        return report;
    if (!requestProgrammingMode()) {
        report.failure = refusal.empty() ? Failure::ProgrammingMode : Failure::ControllerBusy;
        report.reason = refusal;
        if (refusal.empty() && !systemFailure.empty())
            report.reason = failureText(report.failure, 0) + ": " + systemFailure;
        return report;
    }
    for (int tick = 1; tick <= startTicks; ++tick) {
        std::this_thread::sleep_for(startTickInterval);
        postProgress(tick * 100 / startTicks);
        if (stopped())
            return report;
    }
    enter(Stage::Loader);
    if (!switchToLoader()) {
        report.failure = Failure::LoaderSwitch;
        return report;
    }
    if (stopped())
        return report;
    enter(Stage::Identities);
    const QList<FirmwareInfo> matches = matchingPackages(catalogue);
    report.matches = matches.size();
    if (matches.isEmpty()) {
        report.failure = Failure::NoFirmware;
        return report;
    }
    const int chosen = choose(matches, report.reason);
    if (chosen < 0 || chosen >= matches.size()) {
        report.failure = Failure::NotChosen;
        return report;
    }
    report.package = matches[chosen];
    stopped();
    return report;
}

ProgrammingRun::Report ProgrammingRun::program(const FirmwareInfo& package)
{
    Report report;
    report.package = package;
    bool started = false;
    if (stopRequested()) {
        report.failure = Failure::Stopped;
        return report;
    }
    if (package.c28Image) {
        enter(Stage::Core1);
        const int errorCode = runCore(true, package.c28Image, started);
        if (!started) {
            report.failure = Failure::Core1Start;
            return report;
        }
        finishCore1();
        if (errorCode != 0) {
            report.failure = stopRequested() ? Failure::Stopped : Failure::Core1;
            report.errorCode = errorCode;
            return report;
        }
    }
    if (package.armImage && stopRequested()) {
        release();
        report.failure = Failure::Stopped;
        return report;
    }
    if (package.armImage) {
        enter(Stage::Core2);
        const int errorCode = runCore(false, package.armImage, started);
        release();
        if (!started) {
            report.failure = Failure::Core2Start;
            return report;
        }
        if (errorCode != 0) {
            report.failure = stopRequested() ? Failure::Stopped : Failure::Core2;
            report.errorCode = errorCode;
            return report;
        }
    }
    release();
    enter(Stage::Done);
    return report;
}

int ProgrammingRun::runCore(bool c28, const std::shared_ptr<MemoryData>& image, bool& started)
{
    std::unique_ptr<QLoaderThread> thread(newCoreThread(c28));
    started = thread && thread->checkAndStart(image, false);
    if (!started)
        return -1;
    while (!thread->wait(stopPollMs))
        if (stopRequested())
            thread->requestCancel();
    return thread->errorCode();
}

std::string ProgrammingRun::failureText(Failure failure, int errorCode)
{
    switch (failure) {
    case Failure::None:
        return {};
    case Failure::ProgrammingMode:
        return "Cannot enable programming mode";
    case Failure::ControllerBusy:
        return "The controller is being programmed by another run on this computer";
    case Failure::LoaderSwitch:
        return "Cannot switch the device to programming mode";
    case Failure::NoFirmware:
        return "Cannot find the firmware for this device";
    case Failure::NotChosen:
        return "No firmware package chosen";
    case Failure::Core1Start:
    case Failure::Core2Start:
        return "Unable to start programming";
    case Failure::Core1:
        return "Error programming the Core 1, error code " + std::to_string(errorCode);
    case Failure::Core2:
        return "Error programming the Core 2, error code " + std::to_string(errorCode);
    case Failure::Stopped:
        return "Programming stopped on request";
    }
    return {};
}
