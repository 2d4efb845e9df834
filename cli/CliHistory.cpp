#include "cli/CliHistory.h"

#include "history/RunRecord.h"

#include <QDateTime>

#include <iostream>

namespace {

HistoryWrite store(const std::vector<HistoryRecord>& records)
{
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
    for (size_t i = 0; i < targets.size() && i < results.size(); ++i) {
        const FleetResult& r = results[i];
        const RunFacts facts{mode, targets[i].ip(), targets[i].serial, targets[i].name, r.startMs, r.endMs, r.result, exitCode};
        records.push_back(r.report ? runRecord(*r.report, facts) : runRecord(facts, r.reason));
    }
    return store(records);
}

HistoryWrite recordRefusal(RunMode mode, const std::vector<ControllerAddress>& named, const std::string& cause,
                           int exitCode)
{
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
        o["journal"] = write.kept ? QJsonValue(QString::fromStdString(write.journal)) : QJsonValue(QJsonValue::Null);
    }
    return o;
}
