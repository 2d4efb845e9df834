#pragma once
// The history on a PostgreSQL server, for plants whose operator PCs share one: the same tables as
// the SQLite file. Many programs write at once; each write is one transaction, and a record
// already there (same id) is left as it is. Opening brings the schema up to date under a lock
// that one program at a time holds.

#include "history/HistorySchema.h"
#include "history/HistoryStore.h"

#include <string>

struct pg_conn;

class PostgresHistoryStore : public HistoryStore {
public:
    // `url`: postgresql://user:password@host:port/database?options (libpq's form). Throws
    // HistoryError when the server cannot be reached or its schema brought up to date.
    explicit PostgresHistoryStore(const std::string& url);
    ~PostgresHistoryStore() override;
    PostgresHistoryStore(const PostgresHistoryStore&) = delete;
    PostgresHistoryStore& operator=(const PostgresHistoryStore&) = delete;

    void write(const std::vector<HistoryRecord>& records) override;
    void eachRun(const HistoryQuery& query, const std::function<void(const HistoryRecord&)>& take) override;
    std::vector<HistoryRecord> inventory() override;
    std::optional<HistoryRecord> lastRun(const std::string& controller) override;
    std::optional<HistoryRecord> lastPackage(const std::string& controller) override;
    std::string where() const override { return shown; }

    int schemaVersion();
    // The URL as messages show it: without a password.
    static std::string withoutPassword(const std::string& url);

private:
    // A statement with parameters $1...; the rows, each handed to `row` (may be empty).
    void execute(const std::string& sql, const std::vector<historyschema::Value>& parameters, const char* doing,
                 const std::function<void(const std::vector<historyschema::Value>&)>& row = {});
    void migrate();
    void select(const std::string& where, const std::vector<historyschema::Value>& parameters,
                const std::function<void(const HistoryRecord&)>& take);
    std::optional<HistoryRecord> first(const std::string& where, const std::vector<historyschema::Value>& parameters);

    std::string shown;
    pg_conn* connection = nullptr;
};
