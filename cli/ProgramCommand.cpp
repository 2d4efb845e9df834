// kelvane-cli program IP [--nza] [--package N]: the window's programming run without the window.
#include "cli/CliCommand.h"

#include "images/FirmwareCatalogue.h"
#include "loader/LoaderClient.h"
#include "log/LogStream.h"
#include "programming/ProgrammingMode.h"
#include "programming/Progress.h"
#include "programming/QLoaderInit.h"
#include "programming/QLoaderThread.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

constexpr int replyTimeoutMs = 5000;
constexpr int startTicks = 10;
constexpr auto startTick = std::chrono::milliseconds(100);
constexpr int barWidth = 40;

// The run's outcomes; every failure is one line on standard error.
enum Exit { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitAmbiguous = 3 };

std::atomic<const char*> barLabel{"Start"};
std::atomic<int> barShown{-1};

void showProgress(int value)
{
    if (value < 0)
        value = 0;
    if (value > 100)
        value = 100;
    // A terminal redraws one line; a file or pipe gets a line per tenth, not a stream of returns.
    static const bool terminal = isatty(STDOUT_FILENO);
    const int shown = terminal ? value : value / 10 * 10;
    if (barShown.exchange(shown) == shown)
        return;
    const int filled = shown * barWidth / 100;
    std::cout << (terminal ? "\r" : "") << barLabel.load() << " [" << std::string(filled, '#')
              << std::string(barWidth - filled, '.') << "] " << shown << "%";
    if (!terminal || shown == 100)
        std::cout << "\n";
    std::cout.flush();
}

void startBar(const char* label)
{
    barLabel = label;
    barShown = -1;
}

int fail(const std::string& reason, int code = ExitFailure)
{
    std::cout.flush();
    std::cerr << "kelvane-cli: " << reason << "\n";
    return code;
}

struct Options {
    std::string ip;
    bool looseFolder = false;
    int package = 0;   // 1-based position in the matching list; 0 = not given
};

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--nza")) {
            options.looseFolder = true;
        } else if (!std::strcmp(argv[i], "--package") && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 1000)
                return false;
            options.package = static_cast<int>(n);
        } else if (argv[i][0] != '-' && options.ip.empty()) {
            options.ip = argv[i];
        } else {
            return false;
        }
    }
    return !options.ip.empty();
}

std::string packageText(const FirmwareInfo& package)
{
    return package.info.toStdString() + " (Core 1: " + (package.c28File.isEmpty() ? "-" : package.c28File.toStdString()) +
           ", Core 2: " + (package.armFile.isEmpty() ? "-" : package.armFile.toStdString()) + ")";
}

// Runs one core's thread to its end, as the window does between start and finished().
// False when the identity check refused to start it; errorCode is the run's result.
bool runCore(QLoaderThread& thread, const std::shared_ptr<MemoryData>& image, const char* label, int& errorCode)
{
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    startBar(label);
    if (!thread.checkAndStart(image, false))
        return false;
    loop.exec();
    thread.wait();
    errorCode = thread.errorCode();
    return true;
}

int programDevice(const Options& options)
{
    loaderReceiveTimeoutMs = replyTimeoutMs;

    QList<FirmwareInfo> catalogue;
    if (!(options.looseFolder ? loadFirmwareFolder(catalogue) : loadFirmwareArchives(catalogue)))
        return fail("Cannot parse firmware files");

    if (!sendProgrammingModeRequest(options.ip))
        return fail("Cannot enable programming mode");
    // The window's start bar: ten ticks of 100 ms give the application time to get ready.
    startBar("Start");
    for (int tick = 1; tick < startTicks; ++tick) {
        showProgress(tick * 10);
        std::this_thread::sleep_for(startTick);
    }
    std::this_thread::sleep_for(startTick);
    showProgress(100);

    auto loaderInit = std::make_unique<QLoaderInit>(QString::fromStdString(options.ip));
    if (!loaderInit->switchToLoader())
        return fail("Cannot switch the device to programming mode");
    loaderInit->restartC28();

    const DeviceInfo c28 = loaderInit->readDeviceInfo(true);
    const DeviceInfo arm = loaderInit->readDeviceInfo(false);
    const QList<FirmwareInfo> matches = matchingFirmware(catalogue, arm, c28);
    if (matches.isEmpty())
        return fail("Cannot find the firmware for this device");
    if (options.package > matches.size())
        return fail("There is no matching firmware package " + std::to_string(options.package) + " (" +
                        std::to_string(matches.size()) + " match)",
                    ExitUsage);
    if (matches.size() > 1 && options.package == 0) {
        std::cout.flush();
        std::cerr << "kelvane-cli: Several firmware packages fit this device; choose one with --package N:\n";
        for (int i = 0; i < matches.size(); ++i)
            std::cerr << "  " << (i + 1) << ". " << packageText(matches[i]) << "\n";
        return ExitAmbiguous;
    }
    const FirmwareInfo firmware = matches[options.package > 0 ? options.package - 1 : 0];
    std::cout << "Firmware: " << packageText(firmware) << "\n";

    if (firmware.c28Image) {
        QC28LoaderThread thread(loaderInit->client(true));
        int errorCode = -1;
        if (!runCore(thread, firmware.c28Image, "Core 1", errorCode))
            return fail("Unable to start programming");
        loaderInit->startC28();
        loaderInit.reset();
        if (errorCode != 0)
            return fail("Error programming the Core 1, error code " + std::to_string(errorCode));
        std::cout << "Core 1: Success.\n";
    }
    if (firmware.armImage) {
        if (!loaderInit)
            loaderInit = std::make_unique<QLoaderInit>(QString::fromStdString(options.ip));
        QM3LoaderThread thread(loaderInit->client(false));
        int errorCode = -1;
        if (!runCore(thread, firmware.armImage, "Core 2", errorCode))
            return fail("Unable to start programming");
        if (errorCode != 0)
            return fail("Error programming the Core 2, error code " + std::to_string(errorCode));
        std::cout << "Core 2: Success.\n";
    }
    std::cout << "Success.\n";
    return ExitSuccess;
}

int programCommand(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options))
        return fail("usage: kelvane-cli program IP [--nza] [--package N]", ExitUsage);
    static int appArgc = 1;
    static char appName[] = "kelvane-cli";
    static char* appArgv[] = {appName, nullptr};
    QCoreApplication app(appArgc, appArgv);
    setProgressHook(showProgress);
    try {
        const int code = programDevice(options);
        setProgressHook(nullptr);
        return code;
    } catch (const std::exception& e) {
        setProgressHook(nullptr);
        return fail(e.what());
    }
}

}  // namespace

KELVANE_CLI_COMMAND(program, "program",
                    "program IP [--nza] [--package N]  program both cores of the controller at IP",
                    programCommand);
