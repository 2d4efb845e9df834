#include "history/HistorySchema.h"

namespace historyschema {

const char* const runColumns[] = {
    "id", "start_ms", "end_ms", "utc_offset_min", "tool_version", "computer", "os_user",
    "controller", "serial", "name", "mode", "package_info", "package_file", "package_sha256", "signer",
    "core1_result", "core1_device_id", "core1_module_id", "core1_file", "core1_sha256",
    "core1_sectors_erased", "core1_sectors_written", "core1_sectors_skipped", "core1_sectors_verified",
    "core1_started",
    "core2_result", "core2_device_id", "core2_module_id", "core2_file", "core2_sha256",
    "core2_sectors_erased", "core2_sectors_written", "core2_sectors_skipped", "core2_sectors_verified",
    "core2_started",
    "result", "cause", "duration_ms", "exit_code",
    // From version 2.
    "stored_ms",
};
const int runColumnCount = sizeof runColumns / sizeof runColumns[0];

std::string runColumnList()
{
    std::string list;
    for (int i = 0; i < runColumnCount; ++i)
        list += std::string(i ? ", " : "") + runColumns[i];
    return list;
}

namespace {

// The first run table, in each store's own types for its key and its 64-bit times.
std::string firstRunTable(bool postgres)
{
    const std::string key = postgres ? "seq BIGSERIAL PRIMARY KEY" : "seq INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string big = postgres ? "BIGINT" : "INTEGER";
    return "CREATE TABLE runs (" + key + ", id TEXT NOT NULL UNIQUE,"
           " start_ms " + big + " NOT NULL, end_ms " + big + " NOT NULL, utc_offset_min INTEGER NOT NULL,"
           " tool_version TEXT NOT NULL, computer TEXT NOT NULL, os_user TEXT NOT NULL,"
           " controller TEXT NOT NULL, serial TEXT NOT NULL, name TEXT NOT NULL, mode TEXT NOT NULL,"
           " package_info TEXT NOT NULL, package_file TEXT NOT NULL, package_sha256 TEXT NOT NULL,"
           " signer TEXT NOT NULL,"
           " core1_result TEXT NOT NULL, core1_device_id INTEGER, core1_module_id INTEGER,"
           " core1_file TEXT NOT NULL, core1_sha256 TEXT NOT NULL, core1_sectors_erased INTEGER,"
           " core1_sectors_written INTEGER, core1_sectors_skipped INTEGER, core1_sectors_verified INTEGER,"
           " core1_started INTEGER NOT NULL,"
           " core2_result TEXT NOT NULL, core2_device_id INTEGER, core2_module_id INTEGER,"
           " core2_file TEXT NOT NULL, core2_sha256 TEXT NOT NULL, core2_sectors_erased INTEGER,"
           " core2_sectors_written INTEGER, core2_sectors_skipped INTEGER, core2_sectors_verified INTEGER,"
           " core2_started INTEGER NOT NULL,"
           " result TEXT NOT NULL, cause TEXT NOT NULL, duration_ms " + big + " NOT NULL, exit_code INTEGER NOT NULL)";
}

}  // namespace

std::vector<std::string> step(int version, bool postgres)
{
    switch (version) {
    case 1:
        // The first schema: one row per run, keyed by its id.
        return {"CREATE TABLE schema_version (version INTEGER NOT NULL)", firstRunTable(postgres)};
    case 2:
        // When the store got each record (later than its end for one kept in a journal first),
        // and the indexes history and inventory look controllers up by.
        return {
            "ALTER TABLE runs ADD COLUMN stored_ms BIGINT",
            "UPDATE runs SET stored_ms = end_ms",
            "CREATE INDEX runs_by_controller ON runs (controller, start_ms)",
            "CREATE INDEX runs_by_serial ON runs (serial, start_ms)",
            "CREATE INDEX runs_by_start ON runs (start_ms)",
        };
    default:
        return {};
    }
}

}  // namespace historyschema

#include "history/HistoryStore.h"

namespace historyschema {

namespace {

Value optional(const std::optional<int>& n)
{
    return n ? Value(int64_t(*n)) : Value();
}

void addCore(std::vector<Value>& row, const CoreRecord& core)
{
    row.emplace_back(std::string(coreResultText(core.result)));
    row.push_back(optional(core.deviceId));
    row.push_back(optional(core.moduleId));
    row.emplace_back(core.file);
    row.emplace_back(core.sha256);
    row.push_back(optional(core.sectorsErased));
    row.push_back(optional(core.sectorsWritten));
    row.push_back(optional(core.sectorsSkipped));
    row.push_back(optional(core.sectorsVerified));
    row.emplace_back(int64_t(core.started ? 1 : 0));
}

// Reads the row's columns in order.
class RowReader {
public:
    explicit RowReader(const std::vector<Value>& row) : row(row) {}

    const Value& next()
    {
        if (at >= row.size())
            throw HistoryError("a history row has too few columns");
        return row[at++];
    }
    std::string text()
    {
        const Value& v = next();
        if (const auto* s = std::get_if<std::string>(&v))
            return *s;
        if (std::holds_alternative<std::monostate>(v))
            return {};
        throw HistoryError("a history row holds a number where a text belongs");
    }
    std::optional<int64_t> number()
    {
        const Value& v = next();
        if (const auto* n = std::get_if<int64_t>(&v))
            return *n;
        if (std::holds_alternative<std::monostate>(v))
            return std::nullopt;
        throw HistoryError("a history row holds a text where a number belongs");
    }
    int64_t wholeNumber() { return number().value_or(0); }
    std::optional<int> small()
    {
        const std::optional<int64_t> n = number();
        return n ? std::optional<int>(int(*n)) : std::nullopt;
    }
    CoreRecord core()
    {
        CoreRecord core;
        const std::string result = text();
        const std::optional<CoreResult> known = coreResultFromText(result);
        if (!known)
            throw HistoryError("a history row names an unknown core result '" + result + "'");
        core.result = *known;
        core.deviceId = small();
        core.moduleId = small();
        core.file = text();
        core.sha256 = text();
        core.sectorsErased = small();
        core.sectorsWritten = small();
        core.sectorsSkipped = small();
        core.sectorsVerified = small();
        core.started = wholeNumber() != 0;
        return core;
    }

private:
    const std::vector<Value>& row;
    size_t at = 0;
};

}  // namespace

std::vector<Value> rowOf(const HistoryRecord& r, int64_t storedMs)
{
    std::vector<Value> row;
    row.reserve(size_t(runColumnCount));
    row.emplace_back(r.id);
    row.emplace_back(r.startMs);
    row.emplace_back(r.endMs);
    row.emplace_back(int64_t(r.utcOffsetMinutes));
    for (const std::string* text : {&r.toolVersion, &r.computer, &r.user, &r.controller, &r.serial, &r.name})
        row.emplace_back(*text);
    row.emplace_back(std::string(modeText(r.mode)));
    for (const std::string* text : {&r.packageInfo, &r.packageFile, &r.packageSha256, &r.signer})
        row.emplace_back(*text);
    addCore(row, r.core1);
    addCore(row, r.core2);
    row.emplace_back(r.result);
    row.emplace_back(r.cause);
    row.emplace_back(r.durationMs());
    row.emplace_back(int64_t(r.exitCode));
    row.emplace_back(storedMs);
    return row;
}

HistoryRecord recordOf(const std::vector<Value>& row)
{
    RowReader in(row);
    HistoryRecord r;
    r.id = in.text();
    r.startMs = in.wholeNumber();
    r.endMs = in.wholeNumber();
    r.utcOffsetMinutes = int(in.wholeNumber());
    for (std::string* text : {&r.toolVersion, &r.computer, &r.user, &r.controller, &r.serial, &r.name})
        *text = in.text();
    const std::string mode = in.text();
    const std::optional<RunMode> known = modeFromText(mode);
    if (!known)
        throw HistoryError("a history row names an unknown mode '" + mode + "'");
    r.mode = *known;
    for (std::string* text : {&r.packageInfo, &r.packageFile, &r.packageSha256, &r.signer})
        *text = in.text();
    r.core1 = in.core();
    r.core2 = in.core();
    r.result = in.text();
    r.cause = in.text();
    in.wholeNumber();   // the duration: end - start
    r.exitCode = int(in.wholeNumber());
    return r;
}

}  // namespace historyschema
