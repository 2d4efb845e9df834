#include "history/SqliteHistoryStore.h"

#include "history/HistorySchema.h"

#include <sqlite3.h>

namespace {

constexpr size_t bulkRecords = 100;

// The insert's parameters, one per column after seq.
std::string parameterList()
{
    std::string list;
    for (int i = 0; i < historyschema::runColumnCount; ++i)
        list += i ? ", ?" : "?";
    return list;
}

}  // namespace

// One prepared statement, finalized when it goes.
class SqliteHistoryStore::Statement {
public:
    Statement(const SqliteHistoryStore& store, const std::string& sql) : store(store)
    {
        const int code = sqlite3_prepare_v2(store.db, sql.c_str(), int(sql.size()), &statement, nullptr);
        if (code != SQLITE_OK)
            store.fail("cannot prepare a statement", code);
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const historyschema::Value& value)
    {
        int code = SQLITE_OK;
        if (const auto* n = std::get_if<int64_t>(&value))
            code = sqlite3_bind_int64(statement, index, *n);
        else if (const auto* s = std::get_if<std::string>(&value))
            code = sqlite3_bind_text(statement, index, s->data(), int(s->size()), SQLITE_TRANSIENT);
        else
            code = sqlite3_bind_null(statement, index);
        if (code != SQLITE_OK)
            store.fail("cannot bind a value", code);
    }
    // True while there is a row.
    bool step(const char* doing)
    {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_ROW)
            return true;
        if (code != SQLITE_DONE)
            store.fail(doing, code);
        return false;
    }
    void reset()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    historyschema::Value column(int index) const
    {
        switch (sqlite3_column_type(statement, index)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
            return int64_t(sqlite3_column_int64(statement, index));
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            return std::string(text ? text : "", size_t(sqlite3_column_bytes(statement, index)));
        }
        }
    }
    int columns() const { return sqlite3_column_count(statement); }

private:
    const SqliteHistoryStore& store;
    sqlite3_stmt* statement = nullptr;
};

SqliteHistoryStore::SqliteHistoryStore(const std::string& path, const Options& options) : path(path)
{
    const int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
    if (code != SQLITE_OK) {
        const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close(db);
        db = nullptr;
        throw HistoryError(path + ": cannot be opened: " + reason);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busyTimeoutMs);
    // One sync per commit instead of a rollback journal's several: a run's write stays short.
    // Whoever opens the file first switches it (the mode stays with the file); a file another
    // program holds, or one that cannot be written, keeps its mode, and writes then say why.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    // Each run opens the file for its one write: a checkpoint at every close would sync the file
    // twice more. SQLite checkpoints as the log grows instead.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA journal_size_limit = 4194304", nullptr, nullptr, nullptr);
    // The next program to open the file reads the whole log first: kept short.
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 32", nullptr, nullptr, nullptr);
    // A long history is read through the file's pages mapped, not copied out one call each.
    sqlite3_exec(db, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
    if (options.maxPageCount > 0)
        execute(("PRAGMA max_page_count = " + std::to_string(options.maxPageCount)).c_str());
    try {
        migrate(options.schemaVersion > 0 ? options.schemaVersion : historyschema::current);
    } catch (...) {
        sqlite3_close(db);
        db = nullptr;
        throw;
    }
}

SqliteHistoryStore::~SqliteHistoryStore()
{
    sqlite3_close(db);
}

void SqliteHistoryStore::fail(const std::string& doing, int code) const
{
    std::string reason = sqlite3_errmsg(db);
    if (reason.empty())
        reason = sqlite3_errstr(code);
    throw HistoryError(path + ": " + doing + ": " + reason);
}

void SqliteHistoryStore::execute(const char* sql)
{
    char* message = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        throw HistoryError(path + ": " + reason);
    }
}

int SqliteHistoryStore::schemaVersion()
{
    Statement exists(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    if (!exists.step("cannot read the schema"))
        return 0;
    Statement version(*this, "SELECT MAX(version) FROM schema_version");
    if (!version.step("cannot read the schema version"))
        return 0;
    const historyschema::Value v = version.column(0);
    const auto* n = std::get_if<int64_t>(&v);
    return n ? int(*n) : 0;
}

void SqliteHistoryStore::migrate(int target)
{
    // Read before the write lock: a store that is up to date is opened without one.
    if (schemaVersion() >= target) {
        if (schemaVersion() > historyschema::current)
            throw HistoryError(path + ": holds history schema " + std::to_string(schemaVersion()) +
                               ", newer than this program's " + std::to_string(historyschema::current));
        return;
    }
    // Two programs may open a new file at once: the version is read again under the lock.
    execute("BEGIN IMMEDIATE");
    try {
        for (int version = schemaVersion() + 1; version <= target; ++version) {
            for (const std::string& statement : historyschema::step(version, false))
                execute(statement.c_str());
            execute(("INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ")").c_str());
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteHistoryStore::write(const std::vector<HistoryRecord>& records)
{
    if (records.empty())
        return;
    execute("BEGIN IMMEDIATE");
    try {
        Statement insert(*this, "INSERT OR IGNORE INTO runs (" + historyschema::runColumnList() + ") VALUES (" + parameterList() + ")");
        const int64_t now = nowUtcMs();
        for (const HistoryRecord& record : records) {
            const std::vector<historyschema::Value> row = historyschema::rowOf(record, now);
            for (size_t i = 0; i < row.size(); ++i)
                insert.bind(int(i) + 1, row[i]);
            insert.step("cannot store a record");
            insert.reset();
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // A large write (a long journal taken in) leaves a log every later open would read through.
    if (records.size() >= bulkRecords)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void SqliteHistoryStore::select(const std::string& sql, const std::vector<std::string>& texts,
                                const std::vector<int64_t>& numbers, const std::function<void(const HistoryRecord&)>& take)
{
    Statement statement(*this, sql);
    int index = 1;
    for (const std::string& text : texts)
        statement.bind(index++, text);
    for (int64_t number : numbers)
        statement.bind(index++, number);
    std::vector<historyschema::Value> row(static_cast<size_t>(historyschema::runColumnCount));
    while (statement.step("cannot read the history")) {
        for (int i = 0; i < historyschema::runColumnCount; ++i)
            row[size_t(i)] = statement.column(i);
        take(historyschema::recordOf(row));
    }
}

std::vector<HistoryRecord> SqliteHistoryStore::select(const std::string& sql, const std::vector<std::string>& texts,
                                                      const std::vector<int64_t>& numbers)
{
    std::vector<HistoryRecord> records;
    select(sql, texts, numbers, [&records](const HistoryRecord& r) { records.push_back(r); });
    return records;
}

void SqliteHistoryStore::eachRun(const HistoryQuery& query, const std::function<void(const HistoryRecord&)>& take)
{
    std::string sql = "SELECT " + historyschema::runColumnList() + " FROM runs WHERE 1 = 1";
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    if (!query.controller.empty()) {
        sql += " AND (controller = ? OR serial = ?)";
        texts = {query.controller, query.controller};
    }
    if (query.sinceMs) {
        sql += " AND start_ms >= ?";
        numbers.push_back(*query.sinceMs);
    }
    select(sql + " ORDER BY start_ms, seq", texts, numbers, take);
}

std::vector<HistoryRecord> SqliteHistoryStore::inventory()
{
    // Per controller a walk down its index to its latest run with a package: a long history
    // is not sorted whole.
    return select("SELECT " + historyschema::runColumnList() +
                      " FROM runs WHERE seq IN (SELECT (SELECT r.seq FROM runs AS r WHERE r.controller = c.controller"
                      " AND (r.package_info <> '' OR r.package_file <> '') ORDER BY r.start_ms DESC, r.seq DESC LIMIT 1)"
                      " FROM (SELECT DISTINCT controller FROM runs) AS c) ORDER BY controller",
                  {}, {});
}

namespace {

std::optional<HistoryRecord> first(std::vector<HistoryRecord> records)
{
    if (records.empty())
        return std::nullopt;
    return std::move(records.front());
}

const char packageChosen[] = "(package_info <> '' OR package_file <> '')";

}  // namespace

std::optional<HistoryRecord> SqliteHistoryStore::lastRun(const std::string& controller)
{
    return first(select("SELECT " + historyschema::runColumnList() +
                            " FROM runs WHERE controller = ? OR serial = ? ORDER BY start_ms DESC, seq DESC LIMIT 1",
                        {controller, controller}, {}));
}

std::optional<HistoryRecord> SqliteHistoryStore::lastPackage(const std::string& controller)
{
    return first(select("SELECT " + historyschema::runColumnList() + " FROM runs WHERE (controller = ? OR serial = ?) AND " +
                            packageChosen + " ORDER BY start_ms DESC, seq DESC LIMIT 1",
                        {controller, controller}, {}));
}
