#pragma once
// Records the history store could not take, kept in the operator's own writable folder until a
// later write stores them: JSON Lines, one record a line, appended. A line that does not read as
// a record (a write cut short) is kept as it is, never dropped.

#include "history/HistoryRecord.h"

#include <QString>

#include <string>
#include <vector>

class HistoryJournal {
public:
    explicit HistoryJournal(QString path) : path_(std::move(path)) {}

    // The operator's own journal: the program's data folder in the user's home (Linux:
    // ~/.local/share/kelvane/history-journal.jsonl; Windows: %LOCALAPPDATA%\kelvane).
    static QString defaultPath();

    const QString& path() const { return path_; }

    struct Contents {
        std::vector<HistoryRecord> records;
        std::vector<QByteArray> unreadable;   // lines that are not records, as they were
    };
    // Empty when there is no journal. False (with the reason) when it cannot be read.
    bool read(Contents& contents, std::string& reason) const;
    // False (with the reason) when the records cannot be added.
    bool append(const std::vector<HistoryRecord>& records, std::string& reason) const;
    // Leaves only `lines` (none: the file is removed). False (with the reason) when it cannot.
    bool keepOnly(const std::vector<QByteArray>& lines, std::string& reason) const;

private:
    QString path_;
};
