#pragma once
// Many controllers at once: each on a thread of its own (with its run's own threads and
// sockets), at most `jobs` at a time, each with its own log context and its own display line.
// A failing controller ends only its own job.

#include "discovery/ControllerAddress.h"
#include "programming/ProgrammingRun.h"

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct FleetTarget {
    ControllerAddress address;
    std::string name;     // printable; empty when only the address is known
    std::string serial;

    std::string ip() const { return address.text(); }
    std::string label() const { return name.empty() ? ip() : name; }
};

class FleetDisplay;

// What one controller's threads tell the display.
class ControllerStatus {
public:
    ControllerStatus(FleetDisplay& display, size_t index) : display(display), index(index) {}

    // A new stage; a core's stage names the core ("Core 1", "Core 2") and the bytes its flash pass
    // covers, for speed and time left.
    void setStage(const std::string& stage, uint64_t coreBytes = 0, const char* core = nullptr);
    void setProgress(int percent);
    void finish(const std::string& text);

    struct Snapshot {
        std::string stage;
        unsigned stageNumber = 0;  // counts the stages entered
        std::string core;          // empty outside a core's stage
        int percent = -1;          // -1: the stage has no bar
        uint64_t coreBytes = 0;
        double elapsed = 0;        // seconds in this stage
        bool done = false;
        std::string text;          // the final word when done
    };
    Snapshot snapshot() const;

private:
    FleetDisplay& display;
    size_t index;
    mutable std::mutex mutex;
    std::string stage = "waiting";
    unsigned stageNumber = 0;
    std::string core;
    int percent = -1;
    uint64_t coreBytes = 0;
    std::chrono::steady_clock::time_point stageStart = std::chrono::steady_clock::now();
    bool done = false;
    std::string text;
};

struct FleetResult {
    std::string result;                     // success, failed, skipped; holds, differs
    std::string package;                    // the package's description, empty when none
    std::string reason;
    double seconds = 0;
    std::string logFile;
    QJsonObject details;                    // the command's own facts, merged into its JSON
    std::vector<std::string> detailLines;   // printed after the summary table
    int64_t startMs = 0;                    // UTC, milliseconds since 1970
    int64_t endMs = 0;
    // The run's report, for its history record; none when no run was made.
    std::optional<ProgrammingRun::Report> report;
};

using FleetJob = std::function<FleetResult(const FleetTarget& target, ControllerStatus& status)>;

// A staged rollout: the first `canary` targets run first, and the rest start only if every one of
// them reached `wanted`; no target starts once `maxFailures` have failed (the running ones
// finish). 0 leaves a stage out. A target held back is "not started", with the reason.
struct FleetStages {
    size_t canary = 0;
    int maxFailures = 0;
    std::string wanted = "success";
};

// How the progress is shown: text for the operator (live lines on a terminal, else a line per
// controller per change of stage or tenth), JSON Lines for a program (an object per change of
// stage and per whole percent), or not at all.
enum class ProgressForm { Text, Events, None };

// Runs job once per target in their order; the progress goes to `display` in the form asked.
// Results in the order of targets.
std::vector<FleetResult> runFleet(const std::vector<FleetTarget>& targets, int jobs, std::FILE* display,
                                  ProgressForm form, const FleetJob& job, const FleetStages& stages = {});

// One JSON Lines event of a controller's progress: "stage" or "progress".
std::string progressEvent(const char* event, const std::string& controller, const ControllerStatus::Snapshot& s);

// The log file of a controller's run.
std::string controllerLogFile(const std::string& ip);

// Controller, package, result, time, reason.
void printSummary(std::ostream& out, const std::vector<FleetTarget>& targets, const std::vector<FleetResult>& results);
