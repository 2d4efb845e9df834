#pragma once
// A history record as a JSON object: a line of the local journal, and an entry of
// `kelvane-cli history --json`. Absent facts are null.

#include "history/HistoryRecord.h"

#include <QJsonObject>

#include <optional>
#include <string>

// One compact JSON object on one line, written directly: a history of many runs is printed as
// fast as it is read.
std::string recordJsonText(const HistoryRecord& record);
QJsonObject recordJson(const HistoryRecord& record);
// Nothing (with the reason) for an object that is not such a record.
std::optional<HistoryRecord> recordFromJson(const QJsonObject& object, std::string& reason);
