/*
 * Turns the outcome of a fleet run or of a refused command into history records, and reads earlier
 * runs back for the identities and the last record of a controller. Both writers build their
 * records first and pass them to one store step, whose result the JSON output then describes.
 * Failing to store is reported on standard error and in that result, without changing the exit
 * code handed in.
 */
#include "cli/CliHistory.h"

#include "history/HistoryLocation.h"
#include "history/RunRecord.h"

#include <QDateTime>

#include <iostream>

namespace {

HistoryWrite store(const std::vector<HistoryRecord>& records)
{
    // No records counts as stored, so a command with nothing to record reports no history error
    // and the recorder is not opened.
    if (records.empty()) {
        HistoryWrite nothing;
        nothing.stored = true;
        return nothing;
    }
    HistoryWrite write = HistoryRecorder::forComputer().record(records);
    if (!write.stored)
        std::cerr << "kelvane-cli: " << write.notice() << "\n";
    return write;
}

}  // namespace

HistoryWrite recordFleet(RunMode mode, const std::vector<FleetTarget>& targets, const std::vector<FleetResult>& results,
                         int exitCode)
{
    std::vector<HistoryRecord> records;
    // Targets and results belong together by index; should one list be shorter, the surplus of the
    // other gets no record.
    for (size_t i = 0; i < targets.size() && i < results.size(); ++i) {
        const FleetResult& r = results[i];
        const RunFacts facts{mode, targets[i].ip(), targets[i].serial, targets[i].name, r.startMs, r.endMs, r.result, exitCode};
        // A run without a report is recorded from its facts and the reason alone.
        records.push_back(r.report ? runRecord(*r.report, facts) : runRecord(facts, r.reason));
    }
    return store(records);
}

HistoryWrite recordRefusal(RunMode mode, const std::vector<ControllerAddress>& named, const std::string& cause,
                           int exitCode)
{
    // One reading serves as start and end of each record, so a refusal has zero duration and all
    // its records carry the same time.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<HistoryRecord> records;
    for (const ControllerAddress& address : named)
        records.push_back(runRecord(RunFacts{mode, address.text(), {}, {}, now, now, "refused", exitCode}, cause));
    return store(records);
}

QJsonObject historyJson(const HistoryWrite& write)
{
    QJsonObject o{{"stored", write.stored}, {"store", QString::fromStdString(write.store)}};
    if (!write.stored) {
        o["error"] = QString::fromStdString(write.error);
        // The journal is null when the records were neither stored nor kept; both keys are absent
        // after a successful write.
        o["journal"] = write.kept ? QJsonValue(QString::fromStdString(write.journal)) : QJsonValue(QJsonValue::Null);
    }
    return o;
}

namespace {

// The runs on record for the target, oldest first; none when the history cannot be read.
std::vector<HistoryRecord> runsOf(const FleetTarget& target)
{
    try {
        const std::unique_ptr<HistoryStore> store = HistoryLocation::ofComputer().open();
        std::vector<HistoryRecord> runs = store->runs({target.ip(), std::nullopt});
        // The serial is tried only when the address has no runs at all; runs found by address are
        // used even if they lack identities.
        if (runs.empty() && !target.serial.empty())
            runs = store->runs({target.serial, std::nullopt});
        return runs;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::optional<KnownIdentities> knownIdentities(const FleetTarget& target)
{
    const std::vector<HistoryRecord> runs = runsOf(target);
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        // All four values must come from the same run. A newer run that lacks one is passed over
        // for an older complete one, so identities of different runs are never mixed.
        if (!r->core1.deviceId || !r->core2.deviceId || !r->core1.moduleId || !r->core2.moduleId)
            continue;
        KnownIdentities known;
        known.c28.devId = uint8_t(*r->core1.deviceId);
        known.c28.modId = uint8_t(*r->core1.moduleId);
        known.arm.devId = uint8_t(*r->core2.deviceId);
        known.arm.modId = uint8_t(*r->core2.moduleId);
        return known;
    }
    return std::nullopt;
}

std::optional<HistoryRecord> lastRecord(const FleetTarget& target)
{
    const std::vector<HistoryRecord> runs = runsOf(target);
    if (runs.empty())
        return std::nullopt;
    return runs.back();
}
