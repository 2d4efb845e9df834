#pragma once
// The history's side of program and verify: one record per controller, written once the
// command's exit code is known, whatever became of the run.

#include "cli/Fleet.h"
#include "cli/Preflight.h"
#include "discovery/ControllerAddress.h"
#include "history/HistoryRecord.h"
#include "history/HistoryRecorder.h"

#include <QJsonObject>

#include <string>
#include <vector>

// Each target's run.
HistoryWrite recordFleet(RunMode mode, const std::vector<FleetTarget>& targets, const std::vector<FleetResult>& results,
                         int exitCode);
// A command refused before any run (the catalogue): a record per controller named.
HistoryWrite recordRefusal(RunMode mode, const std::vector<ControllerAddress>& named, const std::string& cause,
                           int exitCode);
// "history" in the command's JSON: whether the records were stored, and where they went.
QJsonObject historyJson(const HistoryWrite& write);

// A controller's identities from its latest run on record that read them (by address, else by
// serial); nothing when none did or the history cannot be read.
std::optional<KnownIdentities> knownIdentities(const FleetTarget& target);
// Its latest run on record, for a dry run.
std::optional<HistoryRecord> lastRecord(const FleetTarget& target);
