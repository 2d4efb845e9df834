// kelvane-cli program: the window's programming run without the window, on one controller or
// many at once.
#include "cli/CliCommand.h"
#include "cli/FleetCommand.h"
#include "cli/StopRequest.h"


namespace {

const char programHelp[] =
    "program IP [IP ...] | --all [--seconds S] [--xb]\n"
    "          [--changed-only] [--canary N] [--max-failures K]\n"
    "          [--nza] [--package N|NAME] [--ask-loader] [--dry-run]\n"
    "          [--jobs N] [--json] [--http-port P]\n"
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
    "      skipped, written and verified, and the sectors left erased or incomplete\n"
    "      when a run ends early. The comparison is by CRC: flash that someone\n"
    "      altered on purpose can pass it, so a changed-only run never cleans such a\n"
    "      controller; only a full run does.\n"
    "      --canary N programs the first N controllers (in the order named or found)\n"
    "      first and the others only if all N succeeded; --max-failures K starts no\n"
    "      further controller once K have failed (those running finish). Controllers\n"
    "      held back are \"not started\" in the summary and JSON.\n"
    "      The catalogue's images may take 512 MiB in all, a HEX file 64 MiB.";

// The result for a controller whose turn comes after a stop was requested. It has the same result
// word and failure text as a run stopped midway, with 0 for the error code since no run took
// place.
FleetResult stoppedResult()
{
    FleetResult result;
    result.result = "stopped";
    result.reason = ProgrammingRun::failureText(ProgrammingRun::Failure::Stopped, 0);
    return result;
}

// The word for one core in the result's details. A skipped core reads as "success", just as a
// written one does.
const char* outcomeText(CoreOutcome outcome)
{
    switch (outcome) {
    case CoreOutcome::NotRun:
        return "not run";
    case CoreOutcome::Written:
    case CoreOutcome::Skipped:
        return "success";
    case CoreOutcome::Stopped:
        return "stopped";
    case CoreOutcome::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new outcome is not handled.
    return "";
}

// The work on one controller, which the fleet command is given as a function. It makes the run,
// executes it, and turns the report into a result word with details.
FleetResult programController(const FleetTarget& target, ControllerStatus& status, const FleetOptions& options,
                              const QList<FirmwareInfo>& catalogue)
{
    FleetResult result;
    // A controller still waiting when the stop comes ends here, before a run is made for it.
    if (stopRequest::flag().load())
        return stoppedResult();
    ProgrammingRun run(target.address, runSettings(options));
    FleetGates gates(options, status);
    // The gates get this controller's status and go along with the run; they are kept afterwards
    // because notePreparation reads them as well.
    const ProgrammingRun::Report report = run.execute(catalogue, gates);
    result.report = report;
    notePreparation(result, report, options, gates);
    // Without preparation there are no core outcomes worth reporting, so the result goes back as
    // notePreparation left it.
    if (!report.prepared)
        return result;
    result.details["core1"] = outcomeText(report.core1.outcome);
    result.details["core2"] = outcomeText(report.core2.outcome);
    // Stopped is also different from None, so it must be tested before the general failure below,
    // or a run that the operator stopped would be reported as failed.
    if (report.failure == ProgrammingRun::Failure::Stopped) {
        result.result = "stopped";
        result.reason = ProgrammingRun::failureText(report.failure, report.errorCode);
        // A stopped run may already have changed some sectors, so its counts are noted before this
        // early return too.
        noteSectorCounts(result, report);
        return result;
    }
    if (report.failure != ProgrammingRun::Failure::None) {
        result.result = "failed";
        noteFailure(result, ProgrammingRun::failureText(report.failure, report.errorCode), report.cause);
    } else {
        result.result = "success";
    }
    // Failed and successful runs both come through here, so a failed controller's result also has
    // its sector counts and the facts about its image.
    noteSectorCounts(result, report);
    noteImageFacts(result, report.package, "not written");
    // The report says which cores were started, while the notice asks which were not, hence the
    // negations.
    noteLoaderNotice(result, !report.core1.started, !report.core2.started);
    return result;
}

int programCommand(int argc, char** argv)
{
    // Static, so it is built once and stays valid for as long as the fleet command may use it. The
    // "success" here is the same word that programController puts into the result of a controller
    // that went well.
    static const FleetCommandInfo command{
        "program", programHelp,
        "program (IP [IP ...] | --all [--seconds S] [--xb]) [--changed-only] [--canary N] [--max-failures K] [--nza] [--package N|NAME] [--ask-loader] [--dry-run] [--jobs N] [--json] [--http-port P]",
        "success", programController};
    return runFleetCommand(argc, argv, command);
}

}  // namespace

KELVANE_CLI_COMMAND(program, "program", programHelp, programCommand);
