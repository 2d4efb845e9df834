#pragma once
// What program and verify share: the controllers named or found, the catalogue, the package
// choice, the parallel runs with their display, the summary or JSON document, the exit code.

#include "cli/Fleet.h"
#include "images/FirmwareInfo.h"
#include "programming/ProgrammingRun.h"

#include <QList>

#include <string>

// Controllers run at once: each run takes threads and sockets of its own.
constexpr int defaultJobs = 8;
constexpr int maxJobs = 64;

struct FleetOptions {
    std::vector<ControllerAddress> named;    // each once, in the order first named
    bool all = false;
    double seconds = 2.0;
    bool extended = false;
    bool looseFolder = false;
    int package = 0;     // 1-based among the matching packages; 0 = not given
    std::string packageName;   // --package NAME: a package's description text or file name
    bool askLoader = false;    // the controller may be stopped to read identities for the choice
    bool dryRun = false;       // show what each run would do; send nothing
    int jobs = defaultJobs;
    bool json = false;
    bool quiet = false;
    uint16_t httpPort = 80;
    WriteMode writeMode = WriteMode::Full;   // program only
    FleetStages stages;                      // program only
};

// Exit codes of both commands.
enum FleetExit { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitAmbiguous = 3, ExitPartly = 4 };

struct FleetCommandInfo {
    const char* name;             // "program" or "verify"
    const char* help;             // shown by --help
    const char* usage;            // shown with a usage error
    const char* wanted;           // the result every controller should reach: "success" / "holds"
    std::function<FleetResult(const FleetTarget&, ControllerStatus&, const FleetOptions&, const QList<FirmwareInfo>&)> job;
};

int runFleetCommand(int argc, char** argv, const FleetCommandInfo& command);

struct Preflight;
// A controller's package choice before anything is sent to it (the history's identities when
// this build keeps one).
Preflight preflightOf(const FleetTarget& target, const QList<FirmwareInfo>& offered, const FleetOptions& options);
// The result of a run not started because only the controller's loaders could tell the package.
FleetResult ambiguousResult(const Preflight& choice);

// --- for the jobs ---
std::string packageText(const FirmwareInfo& package);
QJsonObject packageJson(const FirmwareInfo& package);
std::string stageName(ProgrammingRun::Stage stage);
// What the package's images leave undone whatever the run: bytes in protected ranges (not
// `skippedVerb`: "written", "checked"), a missing reset vector. Added to the reason and "notes".
void noteImageFacts(FleetResult& result, const FirmwareInfo& package, const char* skippedVerb);
// The failure's text as the window shows it, and its first cause: the reason, and "failure" and
// "cause" in JSON.
void noteFailure(FleetResult& result, const std::string& failure, const std::string& cause);
// Per core whose flash pass ran: sectors skipped, written and verified, as "sectors" in JSON and a
// line per core after the summary.
void noteSectorCounts(FleetResult& result, const ProgrammingRun::Report& report);
// Cores left in their loaders: logged, added to the reason, and "notice" and "inLoader" in JSON.
void noteLoaderNotice(FleetResult& result, bool core1InLoader, bool core2InLoader);
// What a run of the CLI decides without an operator: the package by the options, each core at
// once; the stages go to the controller's display line.
class FleetGates : public ProgrammingRun::Gates {
public:
    FleetGates(const FleetOptions& options, ControllerStatus& status) : options(options), status(status) {}

    void stageEntered(ProgrammingRun::Stage stage) override;
    int choose(const QList<FirmwareInfo>& matches, std::string& reason) override;

    ProgrammingRun::Stage reached() const { return stage; }

private:
    const FleetOptions& options;
    ControllerStatus& status;
    ProgrammingRun::Stage stage = ProgrammingRun::Stage::ProgrammingMode;
    FirmwareInfo package;
    std::vector<std::string> offered;
    friend void notePreparation(FleetResult&, const ProgrammingRun::Report&, const FleetOptions&, const FleetGates&);
};

// The run settings of the options.
RunSettings runSettings(const FleetOptions& options);
// A run that ended before a package was chosen: the result filled in; nothing more is sent, and a
// device past the loader switch stays in its loaders (the result says so). Otherwise the package
// is noted and the result is left to the caller.
void notePreparation(FleetResult& result, const ProgrammingRun::Report& report, const FleetOptions& options,
                     const FleetGates& gates);
