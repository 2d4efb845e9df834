/*
 * Turns a finished or refused run into a history record and stores it, and looks up the last
 * package recorded for an address. The window supplies the facts known at the start; the end time,
 * result and exit code are added when the record is made. A record that is not stored is reported
 * on standard error.
 */
#include "ui/WindowHistory.h"

#include "history/HistoryLocation.h"
#include "history/HistoryRecorder.h"
#include "history/RunRecord.h"

#include <QCoreApplication>
#include <QDateTime>

#include <iostream>

namespace {

RunFacts runFacts(const WindowRunFacts& facts, const std::string& result)
{
    RunFacts run;
    run.mode = facts.writeMode == WriteMode::ChangedOnly ? RunMode::ChangedOnly : RunMode::Program;
    run.controller = facts.ip;
    run.serial = facts.serial;
    run.name = facts.name;
    run.startMs = facts.startMs;
    run.endMs = QDateTime::currentMSecsSinceEpoch();
    run.result = result;
    // "failed", "stopped" and "refused" all give 1.
    run.exitCode = result == "success" ? 0 : 1;
    return run;
}

void store(const HistoryRecord& record)
{
    const HistoryWrite write = HistoryRecorder::forComputer().record({record});
    if (!write.stored)
        std::cerr << "kelvane: " << write.notice() << std::endl;
}

}  // namespace

void recordWindowRun(const WindowRunFacts& facts, const ProgrammingRun::Report& report)
{
    using Failure = ProgrammingRun::Failure;
    const std::string result = report.failure == Failure::None      ? "success"
                               : report.failure == Failure::Stopped ? "stopped"
                                                                    : "failed";
    store(runRecord(report, runFacts(facts, result)));
}

void recordWindowRefusal(const WindowRunFacts& facts, const std::string& cause)
{
    store(runRecord(runFacts(facts, "refused"), cause));
}

QString lastKnownPackage(const QString& ip)
{
    // A store that could not be read is not asked again for a minute: each row of a search
    // would otherwise wait for it in turn.
    static int64_t failedAtMs = 0;
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // After a failure at 100000 ms, a call at 130000 returns empty text at once, and one at 160000
    // tries again. Only an exception starts this pause; finding no record does not.
    if (failedAtMs != 0 && now - failedAtMs < 60000)
        return {};
    try {
        const std::unique_ptr<HistoryStore> store = HistoryLocation::ofComputer().open();
        const std::optional<HistoryRecord> last = store->lastPackage(ip.toStdString());
        if (!last)
            return {};
        // One arg() call with four values fills the places in a single pass, so a "%2" inside a
        // package text is not replaced.
        return QCoreApplication::translate("Kelvane", "Last known package: %1 (%2, %3 by %4)")
            .arg(QString::fromStdString(last->packageInfo), QString::fromStdString(last->result),
                 QString::fromStdString(localText(last->startMs, last->utcOffsetMinutes)),
                 QString::fromStdString(last->user + "@" + last->computer));
    } catch (const std::exception&) {
        failedAtMs = now;
        return {};
    }
}
