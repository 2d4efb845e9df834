#pragma once
// A history record from a run's typed report and what only its front end knows.

#include "history/HistoryRecord.h"
#include "programming/ProgrammingRun.h"

#include <string>

// What the front end knows beyond the run's report.
struct RunFacts {
    RunMode mode = RunMode::Program;
    std::string controller;   // its address
    std::string serial;       // when discovery knew them
    std::string name;
    int64_t startMs = 0;      // UTC
    int64_t endMs = 0;
    std::string result;       // the front end's word for the outcome
    int exitCode = 0;
};

// A new record (its own id; this program's version, computer and user).
HistoryRecord runRecord(const ProgrammingRun::Report& report, const RunFacts& facts);
// The same for a run that never reached a controller's loader with a package (refused before it
// started): no report.
HistoryRecord runRecord(const RunFacts& facts, const std::string& cause);

// This computer's name and the operating-system user running the program.
std::string computerName();
std::string userName();
