#pragma once
// Where history records are kept: one table of runs with a schema version, the same in every
// store. Writes are transactional: a call either stores every record given or none.

#include "history/HistoryRecord.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A store that cannot be opened, read or written; what() names the store and the reason.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HistoryQuery {
    std::string controller;          // an address or a serial; empty: every controller
    std::optional<int64_t> sinceMs;  // runs started at or after it
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;

    // Every record in one transaction; one already stored (same id) is left as it is. Throws
    // HistoryError, with nothing stored.
    virtual void write(const std::vector<HistoryRecord>& records) = 0;
    // Oldest first, each handed over as it is read (a long history is never held whole).
    virtual void eachRun(const HistoryQuery& query, const std::function<void(const HistoryRecord&)>& take) = 0;
    std::vector<HistoryRecord> runs(const HistoryQuery& query)
    {
        std::vector<HistoryRecord> all;
        eachRun(query, [&all](const HistoryRecord& r) { all.push_back(r); });
        return all;
    }
    // Per controller (by address), its latest run that chose a package; by address.
    virtual std::vector<HistoryRecord> inventory() = 0;
    // The latest run on a controller (address or serial), if any.
    virtual std::optional<HistoryRecord> lastRun(const std::string& controller) = 0;
    // Its latest run that chose a package (its inventory row), if any.
    virtual std::optional<HistoryRecord> lastPackage(const std::string& controller) = 0;
    // Where it is, for messages: a path, or a URL without its password.
    virtual std::string where() const = 0;
};
