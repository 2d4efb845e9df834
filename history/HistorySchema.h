#pragma once
// The history's tables, the same in every store: the statements that make each schema version
// from the one before, and the columns of a run in the order both stores read and write them.

#include "history/HistoryRecord.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace historyschema {

// The version a store is brought to when it is opened.
constexpr int current = 2;

// Steps to version 1, 2, ...: each a list of statements run in one transaction together with
// the version's own row in schema_version. `autoKey` is the store's auto-numbered key type.
std::vector<std::string> step(int version, bool postgres);

// The run table's columns, in order (after its auto-numbered seq).
extern const char* const runColumns[];
extern const int runColumnCount;
// Those columns as a comma-separated list, for a select or an insert.
std::string runColumnList();

// One column's value: NULL, a whole number or a text.
using Value = std::variant<std::monostate, int64_t, std::string>;
// A record as the run table's row (runColumns' order), stored at `storedMs`.
std::vector<Value> rowOf(const HistoryRecord& record, int64_t storedMs);
// Back from such a row; HistoryError for a row no version of ours wrote.
HistoryRecord recordOf(const std::vector<Value>& row);

}  // namespace historyschema
