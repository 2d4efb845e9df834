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
    std::vector<std::string> ips;
    bool all = false;
    double seconds = 2.0;
    bool extended = false;
    bool looseFolder = false;
    int package = 0;     // 1-based among the matching packages; 0 = not given
    int jobs = defaultJobs;
    bool json = false;
    uint16_t httpPort = 80;
    WriteMode writeMode = WriteMode::Full;   // program only
    FleetStages stages;                      // program only
};

// Exit codes of both commands.
enum FleetExit { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitAmbiguous = 3, ExitPartly = 4 };

struct FleetCommandInfo {
    const char* name;             // "program" or "verify"
    const char* help;             // shown by --help
    const char* usage;
    const char* wanted;           // the result every controller should reach: "success" / "holds"
    std::function<FleetResult(const FleetTarget&, ControllerStatus&, const FleetOptions&, const QList<FirmwareInfo>&)> job;
};

int runFleetCommand(int argc, char** argv, const FleetCommandInfo& command);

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
// prepare() on the run with the options' package choice; false with result filled in when the
// run stops before a package is chosen; nothing more is sent then, and a device past the loader
// switch stays in its loaders (the result says so).
bool preparePackage(ProgrammingRun& run, const FleetOptions& options,
                    const QList<FirmwareInfo>& catalogue, FirmwareInfo& package, FleetResult& result);
