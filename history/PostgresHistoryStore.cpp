#include "history/PostgresHistoryStore.h"

#include <QUrl>
#include <QUrlQuery>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

namespace {

// Any number, the same in every program: the lock under which one program at a time brings the
// schema up to date.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(4932711029)";

// The whole-number column types of the run table (int8, int4), read back as numbers.
constexpr Oid int8Type = 20, int4Type = 23;

// The insert's parameters, one per column after seq.
std::string parameterList()
{
    std::string list;
    for (int i = 0; i < historyschema::runColumnCount; ++i)
        list += (i ? ", $" : "$") + std::to_string(i + 1);
    return list;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

std::string PostgresHistoryStore::withoutPassword(const std::string& url)
{
    QUrl parsed(QString::fromStdString(url));
    QUrlQuery query(parsed);
    query.removeAllQueryItems(QStringLiteral("password"));
    parsed.setQuery(query);
    return parsed.toString(QUrl::RemovePassword).toStdString();
}

PostgresHistoryStore::PostgresHistoryStore(const std::string& url) : shown(withoutPassword(url))
{
    // A server out of reach must not hold a run's end (or the window) for minutes.
    std::string target = url;
    if (target.find("connect_timeout") == std::string::npos)
        target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5";
    connection = PQconnectdb(target.c_str());
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        const std::string reason = connection ? PQerrorMessage(connection) : "out of memory";
        PQfinish(connection);
        connection = nullptr;
        throw HistoryError(shown + ": cannot connect: " + reason.substr(0, reason.find_last_not_of("\n ") + 1));
    }
    try {
        execute("SET client_min_messages = warning", {}, "cannot set up the session");
        migrate();
    } catch (...) {
        PQfinish(connection);
        connection = nullptr;
        throw;
    }
}

PostgresHistoryStore::~PostgresHistoryStore()
{
    PQfinish(connection);
}

void PostgresHistoryStore::execute(const std::string& sql, const std::vector<historyschema::Value>& parameters,
                                   const char* doing,
                                   const std::function<void(const std::vector<historyschema::Value>&)>& row)
{
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> values(parameters.size(), nullptr);
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (const auto* n = std::get_if<int64_t>(&parameters[i]))
            texts[i] = std::to_string(*n);
        else if (const auto* s = std::get_if<std::string>(&parameters[i]))
            texts[i] = *s;
        else
            continue;
        values[i] = texts[i].c_str();
    }
    const ResultPtr result(PQexecParams(connection, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                                        nullptr, 0),
                           &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string reason = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
        reason = reason.substr(0, reason.find_last_not_of("\n ") + 1);
        throw HistoryError(shown + ": " + doing + ": " + reason);
    }
    if (!row)
        return;
    const int columns = PQnfields(result.get());
    std::vector<historyschema::Value> fields(static_cast<size_t>(columns));
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        for (int c = 0; c < columns; ++c) {
            historyschema::Value& v = fields[size_t(c)];
            if (PQgetisnull(result.get(), r, c))
                v = std::monostate{};
            else if (PQftype(result.get(), c) == int8Type || PQftype(result.get(), c) == int4Type)
                v = int64_t(std::strtoll(PQgetvalue(result.get(), r, c), nullptr, 10));
            else
                v = std::string(PQgetvalue(result.get(), r, c), size_t(PQgetlength(result.get(), r, c)));
        }
        row(fields);
    }
}

int PostgresHistoryStore::schemaVersion()
{
    int version = 0;
    execute("SELECT to_regclass('schema_version') IS NOT NULL", {}, "cannot read the schema",
            [&](const std::vector<historyschema::Value>& row) { version = std::get<std::string>(row[0]) == "t" ? -1 : 0; });
    if (version == 0)
        return 0;
    version = 0;
    execute("SELECT MAX(version) FROM schema_version", {}, "cannot read the schema version",
            [&](const std::vector<historyschema::Value>& row) {
                if (const auto* n = std::get_if<int64_t>(&row[0]))
                    version = int(*n);
            });
    return version;
}

void PostgresHistoryStore::migrate()
{
    execute("BEGIN", {}, "cannot begin");
    try {
        execute(migrationLock, {}, "cannot lock the schema");
        const int found = schemaVersion();
        if (found > historyschema::current)
            throw HistoryError(shown + ": holds history schema " + std::to_string(found) + ", newer than this program's " +
                               std::to_string(historyschema::current));
        for (int version = found + 1; version <= historyschema::current; ++version) {
            for (const std::string& statement : historyschema::step(version, true))
                execute(statement, {}, "cannot bring the schema up to date");
            execute("INSERT INTO schema_version (version) VALUES ($1)", {int64_t(version)}, "cannot note the schema version");
        }
        execute("COMMIT", {}, "cannot commit the schema");
    } catch (...) {
        PQclear(PQexec(connection, "ROLLBACK"));
        throw;
    }
}

void PostgresHistoryStore::write(const std::vector<HistoryRecord>& records)
{
    if (records.empty())
        return;
    execute("BEGIN", {}, "cannot begin");
    try {
        const std::string insert = "INSERT INTO runs (" + historyschema::runColumnList() + ") VALUES (" + parameterList() +
                                   ") ON CONFLICT (id) DO NOTHING";
        const int64_t now = nowUtcMs();
        for (const HistoryRecord& record : records)
            execute(insert, historyschema::rowOf(record, now), "cannot store a record");
        execute("COMMIT", {}, "cannot commit");
    } catch (...) {
        PQclear(PQexec(connection, "ROLLBACK"));
        throw;
    }
}

void PostgresHistoryStore::select(const std::string& rest, const std::vector<historyschema::Value>& parameters,
                                  const std::function<void(const HistoryRecord&)>& take)
{
    execute("SELECT " + historyschema::runColumnList() + " " + rest, parameters, "cannot read the history",
            [&](const std::vector<historyschema::Value>& row) { take(historyschema::recordOf(row)); });
}

std::optional<HistoryRecord> PostgresHistoryStore::first(const std::string& rest,
                                                         const std::vector<historyschema::Value>& parameters)
{
    std::optional<HistoryRecord> found;
    select(rest, parameters, [&](const HistoryRecord& r) {
        if (!found)
            found = r;
    });
    return found;
}

void PostgresHistoryStore::eachRun(const HistoryQuery& query, const std::function<void(const HistoryRecord&)>& take)
{
    std::string rest = "FROM runs WHERE TRUE";
    std::vector<historyschema::Value> parameters;
    if (!query.controller.empty()) {
        parameters.emplace_back(query.controller);
        rest += " AND (controller = $1 OR serial = $1)";
    }
    if (query.sinceMs) {
        parameters.emplace_back(*query.sinceMs);
        rest += " AND start_ms >= $" + std::to_string(parameters.size());
    }
    select(rest + " ORDER BY start_ms, seq", parameters, take);
}

std::vector<HistoryRecord> PostgresHistoryStore::inventory()
{
    std::vector<HistoryRecord> latest;
    // Per controller a walk down its index to its latest run with a package.
    select("FROM runs WHERE seq IN (SELECT (SELECT r.seq FROM runs AS r WHERE r.controller = c.controller"
           " AND (r.package_info <> '' OR r.package_file <> '') ORDER BY r.start_ms DESC, r.seq DESC LIMIT 1)"
           " FROM (SELECT DISTINCT controller FROM runs) AS c) ORDER BY controller",
           {}, [&latest](const HistoryRecord& r) { latest.push_back(r); });
    return latest;
}

std::optional<HistoryRecord> PostgresHistoryStore::lastRun(const std::string& controller)
{
    return first("FROM runs WHERE controller = $1 OR serial = $1 ORDER BY start_ms DESC, seq DESC LIMIT 1", {controller});
}

std::optional<HistoryRecord> PostgresHistoryStore::lastPackage(const std::string& controller)
{
    return first("FROM runs WHERE (controller = $1 OR serial = $1) AND (package_info <> '' OR package_file <> '')"
                 " ORDER BY start_ms DESC, seq DESC LIMIT 1",
                 {controller});
}
