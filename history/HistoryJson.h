#pragma once
// A history record as a JSON object: a line of the local journal, and an entry of
// `kelvane-cli history --json`. Absent facts are null.

#include "history/HistoryRecord.h"

#include <QJsonObject>

#include <optional>
#include <string>

QJsonObject recordJson(const HistoryRecord& record);
// Nothing (with the reason) for an object that is not such a record.
std::optional<HistoryRecord> recordFromJson(const QJsonObject& object, std::string& reason);
