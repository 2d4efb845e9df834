#pragma once
// The history in one SQLite file, the default store: one file per computer, shared by every
// operator of it. Opening makes the file and brings its schema up to date (a step per version,
// each in its own transaction); a writer that finds the file locked waits up to the busy time.

#include "history/HistoryStore.h"

#include <memory>
#include <string>

struct sqlite3;

class SqliteHistoryStore : public HistoryStore {
public:
    struct Options {
        int busyTimeoutMs = 5000;
        // The file's size bound in pages (0: SQLite's own): a full disk, for tests.
        int maxPageCount = 0;
        // The schema version to bring the file to: older versions, for tests of the migrations.
        int schemaVersion = 0;   // 0: the current one
    };

    // Throws HistoryError when the file cannot be opened or brought up to date.
    explicit SqliteHistoryStore(const std::string& path) : SqliteHistoryStore(path, Options{}) {}
    SqliteHistoryStore(const std::string& path, const Options& options);
    ~SqliteHistoryStore() override;

    void write(const std::vector<HistoryRecord>& records) override;
    void eachRun(const HistoryQuery& query, const std::function<void(const HistoryRecord&)>& take) override;
    std::vector<HistoryRecord> inventory() override;
    std::optional<HistoryRecord> lastRun(const std::string& controller) override;
    std::optional<HistoryRecord> lastPackage(const std::string& controller) override;
    std::string where() const override { return path; }

    // The schema version the file holds.
    int schemaVersion();

private:
    class Statement;
    void execute(const char* sql);
    [[noreturn]] void fail(const std::string& doing, int code) const;
    void migrate(int target);
    std::vector<HistoryRecord> select(const std::string& sql, const std::vector<std::string>& texts,
                                      const std::vector<int64_t>& numbers);
    void select(const std::string& sql, const std::vector<std::string>& texts, const std::vector<int64_t>& numbers,
                const std::function<void(const HistoryRecord&)>& take);

    std::string path;
    sqlite3* db = nullptr;
};
