/*
 * Carries the program and verify commands from their arguments to the exit code, with the helpers
 * that their jobs use to fill in results. runFleetCommand parses the options, loads the package
 * catalogue, settles the targets and the packages on offer, and then either prints a dry run or
 * hands the work to runFleet. In each worker preflightOf decides first, and the command's job runs
 * only if that choice is not ambiguous. The note functions write both to the reason for people and
 * to the JSON details, and the final report, the history and the exit code are drawn from those
 * results.
 */
#include "cli/FleetCommand.h"

#include "cli/CommandLine.h"
#include "cli/Discovery.h"
#include "cli/JsonReport.h"
#include "cli/StopRequest.h"
#include "cli/DryRun.h"
#include "cli/Preflight.h"
#ifdef KELVANE_HISTORY
#include "cli/CliHistory.h"
#endif
#include "discovery/ControllerAddress.h"
#include "images/FirmwareCatalogue.h"
#include "loader/LoaderClient.h"
#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "platform/Terminal.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Under the command's own help.
const char jsonHelp[] =
    "      --json prints the results as one JSON document on standard output and the\n"
    "      progress as JSON Lines on standard error, an object per change of stage and per\n"
    "      whole percent: \"event\" (\"stage\" or \"progress\"), \"controller\" (its IP),\n"
    "      \"core\" (\"Core 1\", \"Core 2\" or null), \"stage\", \"percent\" (null without a bar).\n"
    "      --package also takes a package's name (its description) or file name. Before\n"
    "      anything is sent the choice is made from the packages named, narrowed by the\n"
    "      identities the controller's last run on record read: when several still fit\n"
    "      and only its loaders could tell which, nothing is sent (exit code 3, the\n"
    "      candidates listed) unless --ask-loader lets the run stop the controller's\n"
    "      program to read them (--all always does). --dry-run shows what each run would\n"
    "      do (package, files and SHA-256, signer, the sectors a changed-only run would\n"
    "      compare, the controller's last run on record) and sends nothing to it.";

// The options into `o`; the exit code of a usage error or of --help or --version, all printed.
std::optional<int> parseOptions(int argc, char** argv, const FleetCommandInfo& command, FleetOptions& o)
{
    // The JSON and package help is shared by the commands and joined to each one's own text here.
    CommandLine line(command.name, command.usage, std::string(command.help) + "\n" + jsonHelp);
    for (const char* flag : {"all", "xb", "nza", "changed-only", "json", "ask-loader", "dry-run"})
        line.addFlag(flag);
    line.addValue("seconds", "S");
    for (const char* number : {"package", "jobs", "canary", "max-failures"})
        line.addValue(number, "N");
    line.addValue("http-port", "P");
    if (const std::optional<int> exit = line.parse(argc, argv))
        return exit;
    o.all = line.isSet("all");
    o.extended = line.isSet("xb");
    o.looseFolder = line.isSet("nza");
    o.json = line.isSet("json");
    o.quiet = line.quiet();
    if (line.isSet("changed-only"))
        o.writeMode = WriteMode::ChangedOnly;
    const std::vector<std::string> ips = line.arguments();
    std::optional<long> n;
    if (line.isSet("seconds") && !parseListenSeconds(line.value("seconds").c_str(), o.seconds))
        return line.usageError("--seconds takes a number from 0 to 3600");
    const std::string package = line.value("package");
    // Text made of digits only is taken as a place in the list, anything else as a name. So "12"
    // is a number, "12a" is a name, and a package whose name is all digits cannot be chosen by
    // that name.
    const bool numbered = !package.empty() && package.find_first_not_of("0123456789") == std::string::npos;
    if (line.isSet("package") && (package.empty() || (numbered && !line.number("package", 1, 1000, n))))
        return line.usageError("--package takes a number from 1 to 1000 (its place in the list of matching packages), "
                               "or a package's name or file name");
    // Zero stands for no number given, which is why the option itself accepts nothing below 1. At
    // most one of package and packageName is set.
    o.package = numbered ? static_cast<int>(n.value_or(0)) : 0;
    if (!numbered)
        o.packageName = package;
    o.askLoader = line.isSet("ask-loader");
    o.dryRun = line.isSet("dry-run");
    if (!line.number("jobs", 1, maxJobs, n))
        return line.usageError("--jobs takes a number from 1 to " + std::to_string(maxJobs));
    o.jobs = static_cast<int>(n.value_or(defaultJobs));
    if (!line.number("canary", 1, 100000, n))
        return line.usageError("--canary takes a number of controllers from 1 to 100000");
    // Zero leaves the canary stage out in runFleet, and the failure limit below works the same
    // way; typing 0 for either is refused.
    o.stages.canary = static_cast<size_t>(n.value_or(0));
    if (!line.number("max-failures", 1, 100000, n))
        return line.usageError("--max-failures takes a number from 1 to 100000");
    o.stages.maxFailures = static_cast<int>(n.value_or(0));
    if (!line.number("http-port", 1, 65535, n))
        return line.usageError("--http-port takes a port number");
    o.httpPort = static_cast<uint16_t>(n.value_or(80));
    // True in both wrong cases: --all together with addresses (true == true), and neither of them
    // (false == false). Past this line exactly one way of naming the targets is in use.
    if (o.all == !ips.empty())
        return line.usageError("name the controllers' addresses or --all");
    if (!o.all && (o.extended || line.isSet("seconds")))
        return line.usageError("--seconds and --xb go with --all");
    // Worked out after both numbers are read, as the check below needs them.
    const bool staged = o.stages.canary > 0 || o.stages.maxFailures > 0;
    if ((o.writeMode == WriteMode::ChangedOnly || staged) && std::strcmp(command.name, "program") != 0)
        return line.usageError("--changed-only, --canary and --max-failures go with program");
    std::vector<ControllerAddress> repeated;
    for (const std::string& ip : ips) {
        std::string refused;
        const std::optional<ControllerAddress> address = ControllerAddress::parse(ip, &refused);
        if (!address)
            return line.usageError(ip + ": " + refused + "; name each controller by its own unicast IPv4 address");
        // Compares parsed addresses, not the text typed. Running one controller twice would put
        // two jobs on it at the same time. The repeated list keeps the notice to one per address:
        // given three times, it is mentioned once and taken once.
        if (std::find(o.named.begin(), o.named.end(), *address) != o.named.end()) {
            if (std::find(repeated.begin(), repeated.end(), *address) == repeated.end())
                std::cerr << "kelvane-cli " << command.name << ": " << ip << " is named more than once; it is taken once\n";
            repeated.push_back(*address);
            continue;
        }
        o.named.push_back(*address);
    }
    return std::nullopt;
}

// What a core's flash pass covers, for the display's speed and time left.
uint64_t flashBytes(const std::shared_ptr<MemoryData>& image, const FlashLayout& layout)
{
    if (!image)
        return 0;
    // Counts from the first to the end unit of the image's flash extent and converts units to
    // bytes: 0x2000 units of 2 bytes give 16384. The widening to 64 bits comes before the
    // multiplication, so the product cannot overflow 32 bits. Zero makes the display leave out
    // speed and time left.
    const FlashProcedure::Bounds flash = FlashProcedure::imageExtent(*image, layout).flash;
    return flash.any ? uint64_t(flash.end - flash.first) * layout.bytesPerUnit : 0;
}

QJsonObject controllerJson(const FleetTarget& target, const FleetResult& result)
{
    // Starts from the command's own details, so the common fields set below win if a key occurs in
    // both.
    QJsonObject o = result.details;
    o["ip"] = QString::fromStdString(target.ip());
    o["name"] = QString::fromStdString(target.name);
    o["serial"] = QString::fromStdString(target.serial);
    o["result"] = QString::fromStdString(result.result);
    o["reason"] = QString::fromStdString(result.reason);
    o["seconds"] = result.seconds;
    o["log"] = QString::fromStdString(result.logFile);
    // A run that ended before a package was settled still gets the key, as null, so readers can
    // count on it.
    if (!o.contains("package"))
        o["package"] = QJsonValue::Null;
    return o;
}

}  // namespace

// The single place where a target's choice is made before anything is sent. Both the dry run and
// the worker call it, and that is what keeps the dry run's answer equal to the run's.
Preflight preflightOf(const FleetTarget& target, const QList<FirmwareInfo>& offered, const FleetOptions& options)
{
    // Stays empty in a build without history, and the choice then rests on the packages and
    // options alone.
    std::optional<KnownIdentities> known;
#ifdef KELVANE_HISTORY
    known = knownIdentities(target);
#else
    (void)target;
#endif
    // --all reads every controller's identities from its loaders, as it always did: finding
    // out which controllers a package is meant for is what it is asked to do.
    return preflight(offered, known, options.package > 0, options.askLoader || options.all);
}

// Stands in for the job's result when the choice cannot be made in advance; the job is not called
// for that target.
FleetResult ambiguousResult(const Preflight& choice)
{
    FleetResult result;
    result.result = "failed";
    noteFailure(result,
                "Several firmware packages fit this device; choose one with --package NAME or N (nothing was sent: "
                "--ask-loader lets the run stop the controller to read its identities first)",
                {});
    // runFleetCommand reads this mark later, to count the ambiguous failures for the exit code and
    // to print the candidates under the reason on standard error.
    result.details["ambiguous"] = true;
    result.details["sent"] = false;
    QJsonArray candidates;
    for (int i = 0; i < choice.candidates.size(); ++i) {
        result.detailLines.push_back("  " + std::to_string(i + 1) + ". " + packageText(choice.candidates[i]));
        candidates.append(packageJson(choice.candidates[i]));
    }
    result.details["candidates"] = candidates;
    return result;
}

std::string packageText(const FirmwareInfo& package)
{
    return package.info.toStdString() + " (Core 1: " + (package.c28File.isEmpty() ? "-" : package.c28File.toStdString()) +
           ", Core 2: " + (package.armFile.isEmpty() ? "-" : package.armFile.toStdString()) + ")";
}

QJsonObject packageJson(const FirmwareInfo& package)
{
    // Turns an empty string into null, so a reader can tell a missing value from a real one.
    auto text = [](const QString& name) { return name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(name); };
    return QJsonObject{{"info", package.info},
                       {"file", text(package.packageFile)},
                       {"sha256", text(package.packageSha256)},
                       {"signer", text(package.signer)},
                       {"core1File", text(package.c28File)},
                       {"core1Sha256", text(package.c28File.isEmpty() ? QString() : package.c28Sha256)},
                       {"core2File", text(package.armFile)},
                       {"core2Sha256", text(package.armFile.isEmpty() ? QString() : package.armSha256)}};
}

// Adds remarks about the images to a result without changing its outcome, so a successful run may
// carry a reason as well. The verb from the caller completes the sentence about protected bytes,
// which lets program and verify word it differently.
void noteImageFacts(FleetResult& result, const FirmwareInfo& package, const char* skippedVerb)
{
    struct Core {
        const char* name;
        const std::shared_ptr<MemoryData>& image;
        const FlashLayout& layout;
    };
    // Continues the notes already in the details, so a further call adds to them instead of
    // replacing them.
    QJsonArray notes = result.details.value("notes").toArray();
    for (const Core& core : {Core{"Core 1", package.c28Image, C28Loader::layout()},
                             Core{"Core 2", package.armImage, M3Loader::layout()}}) {
        if (!core.image)
            continue;
        std::vector<std::string> facts;
        // A count of zero is false here, and the core then gets no remark on protected ranges.
        if (const uint64_t skipped = FlashProcedure::protectedBytes(*core.image, core.layout))
            facts.push_back(std::string(core.name) + ": " + std::to_string(skipped) + " bytes in protected ranges were " +
                            skippedVerb);
        // Asked only of an image that has flash content; one without any would lack the vector as
        // a matter of course.
        if (FlashProcedure::imageExtent(*core.image, core.layout).flash.any &&
            !FlashProcedure::hasResetVector(*core.image, core.layout))
            facts.push_back(std::string(core.name) + ": the image gives no reset vector, so the core will not start on "
                                                     "its own at power-up");
        for (const std::string& fact : facts) {
            result.reason += (result.reason.empty() ? "" : "; ") + fact;
            notes.append(QString::fromStdString(fact));
        }
    }
    if (!notes.isEmpty())
        result.details["notes"] = notes;
}

// Replaces the reason instead of adding to it, so it has to come before the helpers that append,
// such as noteLoaderNotice. It leaves result.result alone; the caller sets that.
void noteFailure(FleetResult& result, const std::string& failure, const std::string& cause)
{
    result.reason = cause.empty() ? failure : failure + ": " + cause;
    result.details["failure"] = QString::fromStdString(failure);
    result.details["cause"] = cause.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(cause));
}

// Adds the counts per core twice, as lines for the text report and as numbers for JSON. A core
// without counts is left out of both, and with no counts at all the "sectors" key is not set.
void noteSectorCounts(FleetResult& result, const ProgrammingRun::Report& report)
{
    QJsonObject sectors;
    auto note = [&](const char* key, const char* core, const std::optional<SectorCounts>& counts) {
        if (!counts)
            return;
        QJsonObject object{{"skipped", counts->skipped}, {"written", counts->written}, {"verified", counts->verified}};
        for (const std::string& line : FlashProcedure::countLines(core, *counts))
            result.detailLines.push_back("  " + line);
        // The list of erased sectors appears only when there are some, each as hexadecimal text,
        // since JSON has no hexadecimal numbers.
        if (!counts->leftErased.empty()) {
            QJsonArray left;
            for (uint32_t sector : counts->leftErased)
                left.append(QString::fromStdString(toHex(sector, 8)));
            object["leftErased"] = left;
        }
        sectors[key] = object;
    };
    note("core1", "Core 1", report.core1.sectors);
    note("core2", "Core 2", report.core2.sectors);
    if (!sectors.isEmpty())
        result.details["sectors"] = sectors;
}

void noteLoaderNotice(FleetResult& result, bool core1InLoader, bool core2InLoader)
{
    const std::string notice = ProgrammingRun::loaderNotice(core1InLoader, core2InLoader);
    // An empty notice means there is nothing to tell for this pair of flags; the result and the
    // log stay as they are.
    if (notice.empty())
        return;
    logStream() << notice << "\n";
    result.reason += (result.reason.empty() ? "" : "; ") + notice;
    result.details["notice"] = QString::fromStdString(notice);
    QJsonArray cores;
    if (core1InLoader)
        cores.append("Core 1");
    if (core2InLoader)
        cores.append("Core 2");
    result.details["inLoader"] = cores;
}

// The names shown in the progress lines and sent in the "stage" field of the JSON events, so
// changing one also changes what programs reading the events see.
std::string stageName(ProgrammingRun::Stage stage)
{
    switch (stage) {
    case ProgrammingRun::Stage::ProgrammingMode:
        return "start";
    case ProgrammingRun::Stage::Loader:
        return "loader switch";
    case ProgrammingRun::Stage::Identities:
        return "identities";
    case ProgrammingRun::Stage::Core1:
        return "Core 1";
    case ProgrammingRun::Stage::Core2:
        return "Core 2";
    case ProgrammingRun::Stage::Done:
        return "done";
    }
    // Reached only by a value outside the cases above. Having no default lets the compiler warn
    // when a new stage has no name here.
    return {};
}

void FleetGates::stageEntered(ProgrammingRun::Stage entered)
{
    // Kept as well as shown, so that the owner of the gates can tell which stage the run last
    // entered.
    stage = entered;
    // Only the two core stages have a size. The others pass 0 and a null core, which takes away
    // the speed in the text and gives null for "core" in the events.
    uint64_t bytes = 0;
    if (entered == ProgrammingRun::Stage::Core1)
        bytes = flashBytes(package.c28Image, C28Loader::layout());
    else if (entered == ProgrammingRun::Stage::Core2)
        bytes = flashBytes(package.armImage, M3Loader::layout());
    const char* core = entered == ProgrammingRun::Stage::Core1   ? "Core 1"
                       : entered == ProgrammingRun::Stage::Core2 ? "Core 2"
                                                                 : nullptr;
    status.setStage(stageName(entered), bytes, core);
}

// Returns the zero-based place of the package to use, or -1 with the reason. Called without a
// number, it needs at least one match, because it then reads the first. The chosen package is
// stored, and stageEntered takes the flash sizes from it.
int FleetGates::choose(const QList<FirmwareInfo>& matches, std::string& reason)
{
    // Filled before any refusal, because notePreparation prints this list when the choice is left
    // open.
    for (const FirmwareInfo& m : matches)
        offered.push_back(packageText(m));
    // The number counts from 1 within the matches, not within the catalogue: 3 is refused when 2
    // packages match, while 2 returns index 1.
    if (options.package > matches.size()) {
        reason = "There is no matching firmware package " + std::to_string(options.package) + " (" +
                 std::to_string(matches.size()) + " match)";
        return -1;
    }
    int chosen = options.package > 0 ? options.package - 1 : 0;
    if (options.package == 0 && matches.size() > 1) {
        reason = "Several firmware packages fit this device; choose one with --package N";
        return -1;
    }
    package = matches[chosen];
    return chosen;
}

RunSettings runSettings(const FleetOptions& options)
{
    RunSettings settings;
    settings.writeMode = options.writeMode;
    settings.httpPort = options.httpPort;
    // Passes the address of the flag and not its present value, so a run already under way can see
    // a stop requested later.
    settings.stopRequest = &stopRequest::flag();
    return settings;
}

// Turns the outcome of the preparing steps into the result. A prepared run gets only its package
// noted, and its result word is left to the caller; otherwise reason, result and any list of
// packages are all settled here.
void notePreparation(FleetResult& result, const ProgrammingRun::Report& report, const FleetOptions& options,
                     const FleetGates& gates)
{
    if (report.prepared) {
        result.package = report.package.info.toStdString();
        result.details["package"] = packageJson(report.package);
        return;
    }
    // Set before the general case below, which fills in a result only where none has been given,
    // so a stop is not reported as a failure.
    if (report.failure == ProgrammingRun::Failure::Stopped)
        result.result = "stopped";
    // The run's own reason, when there is one, is more exact than the general text for the failure
    // code and is preferred.
    noteFailure(result,
                !report.reason.empty() ? report.reason
                                       : ProgrammingRun::failureText(report.failure, report.errorCode),
                report.cause);
    // With --all, a controller no package is meant for is passed over, not failed.
    const bool notMeant = report.failure == ProgrammingRun::Failure::NoFirmware ||
                          report.failure == ProgrammingRun::Failure::NotChosen;
    if (result.result.empty())
        result.result = options.all && notMeant ? "skipped" : "failed";
    // More than one match and no number from the operator means that the choice was left open; the
    // numbered lines show what can be chosen.
    if (report.matches > 1 && options.package == 0) {
        result.details["ambiguous"] = true;
        for (size_t i = 0; i < gates.offered.size(); ++i)
            result.detailLines.push_back("  " + std::to_string(i + 1) + ". " + gates.offered[i]);
    }
    // Past the switch the device waits in its loaders: no core is started at an address that no
    // chosen image gives. Before it (or when it failed) nothing more is sent.
    if (notMeant && report.reached >= ProgrammingRun::Stage::Identities)
        noteLoaderNotice(result, true, true);
}

// The steps depend on their order. Options, catalogue and package name are checked before any job
// starts, so a mistake there stops no controller, and the exit code is fixed before the history
// and the JSON document, which both contain it.
int runFleetCommand(int argc, char** argv, const FleetCommandInfo& command)
{
    FleetOptions options;
    if (const std::optional<int> exit = parseOptions(argc, argv, command, options))
        return *exit;
    const bool staged = options.stages.canary > 0 || options.stages.maxFailures > 0;
    // Canaries are judged by the command's own word for a good outcome, which is not the same for
    // program and verify.
    options.stages.wanted = command.wanted;
    // With --json, standard error carries events a program reads, not the log.
    if (options.json)
        setLogEcho(false);
    stopRequest::install();
    // Mirrors the setLogEcho setting for the two callbacks below: if the log already reaches
    // standard error, they must not print their line there again. It is atomic because a callback
    // may read it while this thread changes it.
    std::atomic<bool> logEchoed{!options.quiet && !options.json};
    const std::string stopped = std::string(command.wanted) == "success" ? "Programming" : "Verification";
    // Declared after the variables its callbacks capture by reference, so it is destroyed before
    // them on every return.
    stopRequest::Watcher stopWatcher(
        [&] {
            const std::string line = stopped + " stopped on request (" + stopRequest::signalName() +
                                     "): each controller stops at its next safe point, a reset vector "
                                     "not yet written is left erased; a second request ends at once\n";
            logStream() << line;
            if (!logEchoed.load())
                std::cerr << "kelvane-cli: " << line << std::flush;
        },
        [&] {
            // A line another thread left open is ended, so log.txt never ends in half a line.
            logStream() << "\nEnded at once on a second request\n";
            if (!logEchoed.load())
                std::cerr << "\nkelvane-cli: ended at once on a second request\n" << std::flush;
        });
    // QCoreApplication refers to the count and the array for as long as it exists; static storage
    // keeps them valid throughout. Qt sees only the program name and none of the options.
    static int appArgc = 1;
    static char appName[] = "kelvane-cli";
    static char* appArgv[] = {appName, nullptr};
    QCoreApplication app(appArgc, appArgv);

#ifdef KELVANE_HISTORY
    // verify is tested first; changed-only can then come only from program, as parseOptions
    // refuses it elsewhere.
    const RunMode mode = std::strcmp(command.name, "verify") == 0       ? RunMode::Verify
                         : options.writeMode == WriteMode::ChangedOnly ? RunMode::ChangedOnly
                                                                       : RunMode::Program;
#endif
    QList<FirmwareInfo> catalogue;
    std::string cause;
    // A refused run still yields a JSON document with an empty controller list under --json, and a
    // history entry where history is built in, so a calling program need not parse the message.
    if (!loadCatalogue(catalogue, options.looseFolder, &cause)) {
        std::cerr << "kelvane-cli: Cannot parse firmware files" << (cause.empty() ? "" : ": " + cause) << "\n";
        QJsonObject document{{"command", command.name},
                             {"controllers", QJsonArray()},
                             {"error", "Cannot parse firmware files"},
                             {"cause", QString::fromStdString(cause)},
                             {"exitCode", ExitFailure}};
#ifdef KELVANE_HISTORY
        document["history"] = historyJson(recordRefusal(
            mode, options.named, "Cannot parse firmware files" + (cause.empty() ? "" : ": " + cause), ExitFailure));
#endif
        if (options.json)
            printJsonReport(document);
        return ExitFailure;
    }

    // Nothing is sent, and no controller is stopped, for a run that could not program anything.
    if (ProgrammingRun::programmablePackages(catalogue) == 0) {
        const std::string cause = ProgrammingRun::nothingProgrammable;
        logStream() << "Nothing to program: " << cause << "\n";
        std::cerr << "kelvane-cli: " << ProgrammingRun::failureText(ProgrammingRun::Failure::NoFirmware, 0) << ": "
                  << cause << "\n";
        QJsonObject document{{"command", command.name},
                             {"controllers", QJsonArray()},
                             {"error", ProgrammingRun::failureMessage(ProgrammingRun::Failure::NoFirmware)},
                             {"cause", QString::fromStdString(cause)},
                             {"exitCode", ExitFailure}};
#ifdef KELVANE_HISTORY
        document["history"] = historyJson(recordRefusal(
            mode, options.named, ProgrammingRun::failureText(ProgrammingRun::Failure::NoFirmware, 0) + ": " + cause,
            ExitFailure));
#endif
        if (options.json)
            printJsonReport(document);
        return ExitFailure;
    }

    std::vector<FleetTarget> targets;
    if (options.all) {
        std::vector<FoundController> found;
        std::string error;
        if (!findControllers(options.seconds, options.extended, found, error)) {
            std::cerr << error << "\n";
            return ExitFailure;
        }
        // An answer whose IP does not parse as an address is passed over. If that leaves no
        // target, the run ends just as if nobody had answered.
        for (const FoundController& c : found)
            if (const std::optional<ControllerAddress> address = ControllerAddress::parse(c.ip.toStdString()))
                targets.push_back({*address, printableName(c.name), c.serial.toStdString()});
        if (targets.empty()) {
            std::cerr << "kelvane-cli: no controller answered within " << options.seconds << " s\n";
            return ExitFailure;
        }
    } else {
        // Named controllers have no name or serial here, as no discovery was made; the reports
        // show the address instead.
        for (const ControllerAddress& address : options.named)
            targets.push_back({address, {}, {}});
    }

    // The packages the operator named; each controller's choice among them is made before
    // anything is sent to it.
    QList<FirmwareInfo> offered = catalogue;
    if (!options.packageName.empty()) {
        offered = packagesNamed(catalogue, options.packageName);
        // Checked again after narrowing: the name may match nothing, or only packages with nothing
        // to program. The whole catalogue is then listed, so the operator can see the names that
        // exist.
        if (ProgrammingRun::programmablePackages(offered) == 0) {
            const std::string cause = "no package of the catalogue is named '" + options.packageName +
                                      "' (by its description or file name)";
            std::cerr << "kelvane-cli: " << cause << "\n";
            for (int i = 0; i < catalogue.size(); ++i)
                std::cerr << "  " << i + 1 << ". " << packageText(catalogue[i]) << "\n";
            QJsonObject document{{"command", command.name},
                                 {"controllers", QJsonArray()},
                                 {"error", QString::fromStdString(cause)},
                                 {"exitCode", ExitFailure}};
#ifdef KELVANE_HISTORY
            document["history"] = historyJson(recordRefusal(mode, options.named, cause, ExitFailure));
#endif
            if (options.json)
                printJsonReport(document);
            return ExitFailure;
        }
    }
    // Leaves before runFleet, so no job is called and recordFleet adds no run to the history.
    if (options.dryRun)
        return printDryRun(command.name, targets, offered, options);

    // Standard output is kept for the final JSON document, so under --json the progress events go
    // to standard error.
    std::FILE* display = options.json ? stderr : stdout;
    const ProgressForm form = options.quiet ? ProgressForm::None
                              : options.json ? ProgressForm::Events
                                             : ProgressForm::Text;
    // Standard error carries the log only while nothing else draws there or runs beside it.
    const bool echoBefore = !options.quiet && !options.json;
    // With several targets the log lines of parallel runs would mix, and on a live terminal they
    // would break the lines redrawn in place; either case turns the echo off for the length of the
    // run.
    logEchoed.store(echoBefore && targets.size() == 1 && !platform::isLiveTerminal(display));
    setLogEcho(logEchoed.load());
    const std::vector<FleetResult> results =
        runFleet(targets, options.jobs, display, form,
                 [&](const FleetTarget& target, ControllerStatus& status) {
                     // Made in the worker, just before the job, so a target held back by the
                     // rollout gets no choice. An ambiguous one returns a finished result here and
                     // counts as failed for the canary and failure limits.
                     const Preflight choice = preflightOf(target, offered, options);
                     if (choice.verdict == Preflight::Verdict::Ambiguous)
                         return ambiguousResult(choice);
                     return command.job(target, status, options, choice.choices);
                 },
                 options.stages);
    setLogEcho(echoBefore);
    logEchoed.store(echoBefore);

    // A result that is neither the wanted one nor "failed", such as "skipped", "stopped" or "not
    // started", raises none of the counters and shows up only as a shortfall in wanted.
    size_t wanted = 0, failed = 0, ambiguous = 0;
    for (const FleetResult& r : results) {
        if (r.result == command.wanted)
            ++wanted;
        else if (r.result == "failed") {
            ++failed;
            if (r.details.value("ambiguous").toBool())
                ++ambiguous;
        }
    }
    int exitCode = ExitSuccess;
    // With 3 failures, all 3 ambiguous, the code is ExitAmbiguous, as a clearer choice would
    // settle them; if only 1 of the 3 is ambiguous, it is ExitFailure. With --all, failures give
    // ExitFailure in either case. Without failures, a single controller short of the wanted result
    // gives ExitPartly.
    if (failed > 0)
        exitCode = failed == ambiguous && !options.all ? ExitAmbiguous : ExitFailure;
    else if (wanted < results.size())
        exitCode = ExitPartly;
    // A stop request overrides whatever the results add up to, so the caller learns that the run
    // was cut short.
    if (stopRequest::signalNumber() != 0)
        exitCode = stopRequest::exitCode();

#ifdef KELVANE_HISTORY
    // Every run on record, whatever its result; a store that cannot take them is said below.
    const HistoryWrite history = recordFleet(mode, targets, results, exitCode);
#endif

    // One reason line per failed controller, the controller named when several ran.
    std::fflush(stdout);
    // The reasons go to standard error in both output forms, so a failure stays visible when
    // standard output is sent to a file.
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].result != "failed")
            continue;
        std::cerr << "kelvane-cli: " << (targets.size() > 1 ? targets[i].ip() + ": " : std::string()) << results[i].reason
                  << "\n";
        if (results[i].details.value("ambiguous").toBool())
            for (const std::string& line : results[i].detailLines)
                std::cerr << line << "\n";
    }

    if (options.json) {
        QJsonArray list;
        for (size_t i = 0; i < results.size(); ++i)
            list.append(controllerJson(targets[i], results[i]));
        QJsonObject document{{"command", command.name}, {"controllers", list}, {"exitCode", exitCode}};
#ifdef KELVANE_HISTORY
        document["history"] = historyJson(history);
#endif
        // Added only for a staged run. A limit that was not set is null and not 0, and the counts
        // are converted because a QJsonValue holds numbers as double or signed integers.
        if (staged) {
            const size_t held = size_t(std::count_if(results.begin(), results.end(),
                                                     [](const FleetResult& r) { return r.result == "not started"; }));
            document["rollout"] = QJsonObject{
                {"canary", options.stages.canary > 0 ? QJsonValue(double(options.stages.canary)) : QJsonValue()},
                {"maxFailures", options.stages.maxFailures > 0 ? QJsonValue(options.stages.maxFailures) : QJsonValue()},
                {"failed", double(failed)},
                {"notStarted", double(held)}};
        }
        printJsonReport(document);
        return exitCode;
    }
    std::cout << "\n";
    printSummary(std::cout, targets, results);
    for (size_t i = 0; i < results.size(); ++i) {
        // The candidates of an ambiguous failure were already printed with its reason above, so
        // they are not repeated under the table.
        if (results[i].details.value("ambiguous").toBool() || results[i].detailLines.empty())
            continue;
        std::cout << "\n" << (targets[i].name.empty() ? targets[i].ip() : targets[i].name + " (" + targets[i].ip() + ")")
                  << ":\n";
        for (const std::string& line : results[i].detailLines)
            std::cout << line << "\n";
    }
    // The closing line rests on the final exit code, so a run that was stopped, failed or only
    // partly done does not end with it.
    if (exitCode == ExitSuccess && !results.empty())
        std::cout << (std::string(command.wanted) == "success" ? "Success.\n" : "All hold.\n");
    return exitCode;
}
