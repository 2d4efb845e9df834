#include "history/HistoryRecorder.h"

#include "history/HistoryLocation.h"

#include <QLockFile>

std::string HistoryWrite::notice() const
{
    if (stored)
        return {};
    std::string text = "the run's record could not be stored in the history (" + error + ")";
    if (kept)
        return text + "; it is kept in " + journal + " until a later run stores it";
    return text + ", nor kept in the journal (" + journalError + ")";
}

HistoryRecorder HistoryRecorder::forComputer()
{
    return HistoryRecorder([] { return HistoryLocation::ofComputer().open(); }, HistoryJournal(HistoryJournal::defaultPath()));
}

HistoryWrite HistoryRecorder::record(const std::vector<HistoryRecord>& records)
{
    HistoryWrite outcome;
    outcome.journal = journal.path().toStdString();
    // One process at a time takes the journal in, so that two never store it and then both
    // rewrite it. A lock that cannot be had leaves the journal for a later run.
    QLockFile lock(journal.path() + QStringLiteral(".lock"));
    lock.setStaleLockTime(60 * 1000);
    const bool locked = lock.tryLock(10 * 1000);
    HistoryJournal::Contents pending;
    std::string reason;
    if (locked && !journal.read(pending, reason))
        pending = {};
    std::vector<HistoryRecord> all = pending.records;
    all.insert(all.end(), records.begin(), records.end());
    try {
        const std::unique_ptr<HistoryStore> store = open();
        outcome.store = store->where();
        store->write(all);
        outcome.stored = true;
        outcome.imported = pending.records.size();
        // Stored twice is impossible (same ids), so a journal left whole by a failure here is
        // only taken in again, harmlessly, by the next run.
        if (!pending.records.empty())
            journal.keepOnly(pending.unreadable, reason);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        outcome.kept = journal.append(records, outcome.journalError);
    }
    return outcome;
}
