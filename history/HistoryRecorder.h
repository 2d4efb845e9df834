#pragma once
// The one place runs are put on record. Records the store cannot take (a read-only or full
// file, a database locked past its wait, a server out of reach) go to the operator's journal,
// and the next write that reaches the store takes them in first, in the same transaction: no
// record is lost, and none is stored twice (each has its own id).

#include "history/HistoryJournal.h"
#include "history/HistoryStore.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// What became of a write.
struct HistoryWrite {
    bool stored = false;       // the records are in the store
    std::string store;         // where: a path, or a URL without its password
    std::string error;         // why they are not
    bool kept = false;         // not stored, but in the journal
    std::string journal;
    std::string journalError;  // why they could not be kept either
    size_t imported = 0;       // earlier records taken from the journal into the store

    // For the operator, empty after a plain success: "the run's record could not be stored ...".
    std::string notice() const;
};

class HistoryRecorder {
public:
    using Opener = std::function<std::unique_ptr<HistoryStore>()>;

    HistoryRecorder(Opener open, HistoryJournal journal) : open(std::move(open)), journal(std::move(journal)) {}
    // This computer's store (HistoryLocation) and the operator's journal.
    static HistoryRecorder forComputer();

    HistoryWrite record(const std::vector<HistoryRecord>& records);

private:
    Opener open;
    HistoryJournal journal;
};
