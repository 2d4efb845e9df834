// kelvane-cli program: the window's programming run without the window, on one controller or
// many at once.
#include "cli/CliCommand.h"
#include "cli/FleetCommand.h"
#include "cli/StopRequest.h"

#include "programming/C28Loader.h"
#include "programming/M3Loader.h"

namespace {

const char programHelp[] =
    "program IP [IP ...] | --all [--seconds S] [--xb]\n"
    "          [--changed-only] [--canary N] [--max-failures K]\n"
    "          [--nza] [--package N] [--jobs N] [--json] [--http-port P]\n"
    "      program both cores of each controller, at most --jobs at a time (default 8,\n"
    "      at most 64); each controller once however often it is named, and none that\n"
    "      another run on this computer holds. IP: one controller's unicast IPv4 address.\n"
    "      --all finds the controllers and programs each that exactly one package fits\n"
    "      (--package N picks among several), the others are skipped. Exit code 0 when\n"
    "      every controller succeeded, 1 when one failed, 3 when only a package choice\n"
    "      was missing, 4 when some were skipped. log.txt has every line, each\n"
    "      controller's own lines are in log-IP.txt. Ctrl-C or SIGTERM stops each run at\n"
    "      its next safe point (exit code 130 or 143); a second Ctrl-C ends at once.\n"
    "      --changed-only compares each flash sector with the image first (two CRCs per\n"
    "      KiB) and erases and writes only those that differ; a core that already holds\n"
    "      its image is left untouched. The summary and JSON give per core the sectors\n"
    "      skipped, written and verified.\n"
    "      --canary N programs the first N controllers (in the order named or found)\n"
    "      first and the others only if all N succeeded; --max-failures K starts no\n"
    "      further controller once K have failed (those running finish). Controllers\n"
    "      held back are \"not started\" in the summary and JSON.\n"
    "      The catalogue's images may take 512 MiB in all, a HEX file 64 MiB.";

FleetResult stoppedResult()
{
    FleetResult result;
    result.result = "stopped";
    result.reason = ProgrammingRun::failureText(ProgrammingRun::Failure::Stopped, 0);
    return result;
}

// What a core's flash pass covers, for the display's speed and time left.
uint64_t flashBytes(const std::shared_ptr<MemoryData>& image, const FlashLayout& layout)
{
    if (!image)
        return 0;
    const FlashProcedure::Bounds flash = FlashProcedure::imageExtent(*image, layout).flash;
    return flash.any ? uint64_t(flash.end - flash.first) * layout.bytesPerUnit : 0;
}

FleetResult programController(const FleetTarget& target, ControllerStatus& status, const FleetOptions& options,
                              const QList<FirmwareInfo>& catalogue)
{
    FleetResult result;
    if (stopRequest::flag().load())
        return stoppedResult();
    ProgrammingRun run(QString::fromStdString(target.ip), options.httpPort);
    run.setStopRequest(&stopRequest::flag());
    run.setWriteMode(options.writeMode);
    FirmwareInfo package;
    ProgrammingRun::Stage reached = ProgrammingRun::Stage::ProgrammingMode;
    run.setStageObserver([&](ProgrammingRun::Stage stage) {
        reached = stage;
        uint64_t bytes = 0;
        if (stage == ProgrammingRun::Stage::Core1)
            bytes = flashBytes(package.c28Image, C28Loader::layout());
        else if (stage == ProgrammingRun::Stage::Core2)
            bytes = flashBytes(package.armImage, M3Loader::layout());
        status.setStage(stageName(stage), bytes);
    });
    if (!preparePackage(run, options, catalogue, package, result))
        return result;
    const ProgrammingRun::Report report = run.program(package);
    const bool core1Ran = package.c28Image != nullptr;
    const bool core2Ran = package.armImage && report.failure != ProgrammingRun::Failure::Core1 &&
                          report.failure != ProgrammingRun::Failure::Core1Start;
    auto coreResult = [&](bool ran, bool failedHere) {
        return QJsonValue(!ran ? "not run" : failedHere ? "failed" : "success");
    };
    using F = ProgrammingRun::Failure;
    using S = ProgrammingRun::Stage;
    if (report.failure == F::Stopped) {
        // A core stopped in its flash pass reports its thread's error code; between cores, none.
        const bool inCore = report.errorCode != 0;
        const char* core1 = !package.c28Image                     ? "not run"
                            : reached == S::Core1 && inCore        ? "stopped"
                            : reached == S::Core1 || reached == S::Core2 ? "success"
                                                                   : "not run";
        const char* core2 = package.armImage && reached == S::Core2 && inCore ? "stopped" : "not run";
        result.details["core1"] = core1;
        result.details["core2"] = core2;
        result.result = "stopped";
        result.reason = ProgrammingRun::failureText(report.failure, report.errorCode);
        noteSectorCounts(result, report);
        return result;
    }
    result.details["core1"] = coreResult(core1Ran, report.failure == F::Core1 || report.failure == F::Core1Start);
    result.details["core2"] = coreResult(core2Ran, report.failure == F::Core2 || report.failure == F::Core2Start);
    if (report.failure != F::None) {
        result.result = "failed";
        noteFailure(result, ProgrammingRun::failureText(report.failure, report.errorCode), report.cause);
    } else {
        result.result = "success";
    }
    noteSectorCounts(result, report);
    noteImageFacts(result, package, "not written");
    noteLoaderNotice(result, !report.core1Started, !report.core2Started);
    return result;
}

int programCommand(int argc, char** argv)
{
    static const FleetCommandInfo command{
        "program", programHelp,
        "program (IP [IP ...] | --all [--seconds S] [--xb]) [--changed-only] [--canary N] [--max-failures K] [--nza] [--package N] [--jobs N] [--json] [--http-port P]",
        "success", programController};
    return runFleetCommand(argc, argv, command);
}

}  // namespace

KELVANE_CLI_COMMAND(program, "program", programHelp, programCommand);
