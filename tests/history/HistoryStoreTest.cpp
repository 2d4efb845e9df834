// The SQLite history store: rows as written, queries, migrations from the first schema, and the
// journal that keeps every record a store cannot take until a later write stores it once.
#include "history/HistoryJournal.h"
#include "history/HistoryJson.h"
#include "history/HistoryRecorder.h"
#include "history/SqliteHistoryStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

HistoryRecord fullRecord(const std::string& id, const std::string& controller, int64_t startMs)
{
    HistoryRecord r;
    r.id = id;
    r.startMs = startMs;
    r.endMs = startMs + 83417;
    // A negative offset that is not a whole hour: sign and minutes must both survive storage.
    r.utcOffsetMinutes = -330;
    r.toolVersion = "0.1.0";
    r.computer = "line-3-pc";
    r.user = "operator";
    r.controller = controller;
    r.serial = "SN-" + controller;
    r.name = "Drive \"West\"";
    r.mode = RunMode::ChangedOnly;
    r.packageInfo = "Drive 2.1, für Linie 3";
    r.packageFile = "drive-2.1.zip";
    r.packageSha256 = std::string(64, 'a');
    r.signer = "acme-drives";
    // The values are positional: result, device, module, file, hash, then sectors erased, written,
    // skipped and verified, then started. Core 1 therefore has 3 erased, 3 written, 12 skipped and
    // 3 verified; a reordering of the struct's fields would shift them.
    r.core1 = {CoreResult::Written, 7, 2, "c28.hex", std::string(64, 'b'), 3, 3, 12, 3, true};
    r.core2 = {CoreResult::Failed, 9, 0, "arm.hex", std::string(64, 'c'), 0, 0, 4, 0, false};
    r.result = "failed";
    r.cause = "Core 2: flash error at 0x00204000 (programFlash)";
    r.exitCode = 1;
    return r;
}

// Compares field by field so that a failure names the field. An absent optional equals just
// another absent one, so a missing count that comes back as 0 is caught. A field added to
// CoreRecord goes unchecked until it is listed here.
void expectSameCore(const CoreRecord& a, const CoreRecord& b)
{
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.deviceId, b.deviceId);
    EXPECT_EQ(a.moduleId, b.moduleId);
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.sectorsErased, b.sectorsErased);
    EXPECT_EQ(a.sectorsWritten, b.sectorsWritten);
    EXPECT_EQ(a.sectorsSkipped, b.sectorsSkipped);
    EXPECT_EQ(a.sectorsVerified, b.sectorsVerified);
    EXPECT_EQ(a.started, b.started);
}

void expectSameRecord(const HistoryRecord& a, const HistoryRecord& b)
{
    // Adds the expected record's id to each failure message, since the callers compare several
    // records in one test.
    SCOPED_TRACE(b.id);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.startMs, b.startMs);
    EXPECT_EQ(a.endMs, b.endMs);
    EXPECT_EQ(a.utcOffsetMinutes, b.utcOffsetMinutes);
    EXPECT_EQ(a.toolVersion, b.toolVersion);
    EXPECT_EQ(a.computer, b.computer);
    EXPECT_EQ(a.user, b.user);
    EXPECT_EQ(a.controller, b.controller);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.packageInfo, b.packageInfo);
    EXPECT_EQ(a.packageFile, b.packageFile);
    EXPECT_EQ(a.packageSha256, b.packageSha256);
    EXPECT_EQ(a.signer, b.signer);
    expectSameCore(a.core1, b.core1);
    expectSameCore(a.core2, b.core2);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.cause, b.cause);
    EXPECT_EQ(a.exitCode, b.exitCode);
}

// The ids a store holds, each with how often.
std::map<std::string, int> idCounts(HistoryStore& store)
{
    // A map of counts rather than a set, so that a record stored twice shows up as 2.
    std::map<std::string, int> counts;
    for (const HistoryRecord& r : store.runs({}))
        ++counts[r.id];
    return counts;
}

// Gives each test its own temporary folder, removed with its contents when the fixture is
// destroyed after the test body. Stores and journals made as locals in a test are gone by then.
class History : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    std::string file(const char* name = "history.sqlite") const { return (dir.path() + "/" + name).toStdString(); }
    // The folders home/kelvane do not exist in a new temporary folder, so an append to this path
    // succeeds only if the journal creates them.
    QString journalPath() const { return dir.path() + "/home/kelvane/history-journal.jsonl"; }

    QTemporaryDir dir;
};

TEST_F(History, RecordsComeBackFieldByField)
{
    SqliteHistoryStore store(file());
    // Leaves the core fields, the serial and the package fields at their defaults, to check that
    // absent values stay absent.
    HistoryRecord sparse;
    sparse.id = "b2";
    sparse.startMs = 1700000000000;
    sparse.endMs = 1700000000450;
    sparse.controller = "10.77.1.12";
    sparse.mode = RunMode::Verify;
    sparse.result = "failed";
    sparse.cause = "The device is not responding";
    sparse.exitCode = 1;
    // The later run is written first, so reading them back oldest first cannot come from insertion
    // order.
    const std::vector<HistoryRecord> written{fullRecord("a1", "10.77.1.11", 1700000100000), sparse};
    store.write(written);
    const std::vector<HistoryRecord> read = store.runs({});
    ASSERT_EQ(read.size(), 2u);
    // Oldest first.
    expectSameRecord(read[0], written[1]);
    expectSameRecord(read[1], written[0]);
    // No count was ever set, which is not the same as zero sectors written; the store has to keep
    // the two apart.
    EXPECT_FALSE(read[0].core1.sectorsWritten.has_value());
    EXPECT_FALSE(read[0].core1.deviceId.has_value());

    // The journal's form gives the same record, texts with quotes, backslashes, control
    // characters and other scripts included.
    HistoryRecord awkward = written[0];
    // The escapes after \x01 are UTF-8 bytes of Cyrillic letters. The space between them also ends
    // the \x01 escape, which would otherwise go on for as long as hex digits follow.
    awkward.cause = "line 1\n\tline \"2\" \\ \x01 \xD0\xBF\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB0";
    for (const HistoryRecord& record : {written[0], written[1], awkward}) {
        std::string reason;
        // Parsing with Qt's own JSON reader checks that the text is valid JSON, and not just
        // something that recordFromJson happens to accept.
        const QJsonDocument line = QJsonDocument::fromJson(QByteArray::fromStdString(recordJsonText(record)));
        ASSERT_TRUE(line.isObject()) << recordJsonText(record);
        const std::optional<HistoryRecord> back = recordFromJson(line.object(), reason);
        ASSERT_TRUE(back) << reason;
        expectSameRecord(*back, record);
    }
}

TEST_F(History, QueriesByControllerSerialAndTimeAndTheInventory)
{
    SqliteHistoryStore store(file());
    // Three runs on one controller and one on another, with start times 1000 to 4000, so that each
    // filter below selects a different subset.
    HistoryRecord a = fullRecord("1", "10.0.0.1", 1000), b = fullRecord("2", "10.0.0.2", 2000),
                  c = fullRecord("3", "10.0.0.1", 3000), d = fullRecord("4", "10.0.0.1", 4000);
    c.packageInfo = "Drive 2.2";
    c.result = "success";
    // The latest run on 10.0.0.1 never chose a package: the inventory keeps the one before it.
    d.packageInfo = d.packageFile = d.packageSha256 = d.signer = "";
    d.result = "failed";
    store.write({a, b, c, d});

    auto ids = [](const std::vector<HistoryRecord>& records) {
        std::vector<std::string> list;
        for (const HistoryRecord& r : records)
            list.push_back(r.id);
        return list;
    };
    // The first member of the query matches a controller address or, as in the next check, a
    // serial number; the second is the earliest start time.
    EXPECT_EQ(ids(store.runs({"10.0.0.1", std::nullopt})), (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_EQ(ids(store.runs({"SN-10.0.0.2", std::nullopt})), (std::vector<std::string>{"2"}));
    // The time limit is inclusive: run 2 starts at exactly 2000 and is returned. An empty name
    // matches every controller.
    EXPECT_EQ(ids(store.runs({"", 2000})), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(ids(store.runs({"10.0.0.1", 3500})), (std::vector<std::string>{"4"}));
    EXPECT_TRUE(store.runs({"10.0.0.9", std::nullopt}).empty());

    const std::vector<HistoryRecord> inventory = store.inventory();
    ASSERT_EQ(ids(inventory), (std::vector<std::string>{"3", "2"}));
    EXPECT_EQ(inventory[0].packageInfo, "Drive 2.2");
    // Both rows carry the same core results and sector counts; they differ in the overall result,
    // "success" for run 3 and "failed" for run 2.
    EXPECT_TRUE(inventory[0].verified());
    EXPECT_FALSE(inventory[1].verified());
    ASSERT_TRUE(store.lastRun("10.0.0.1"));
    // Unlike lastPackage below, lastRun counts run 4 although it chose no package.
    EXPECT_EQ(store.lastRun("10.0.0.1")->id, "4");
    EXPECT_FALSE(store.lastRun("10.0.0.3"));
    ASSERT_TRUE(store.lastPackage("10.0.0.1"));
    EXPECT_EQ(store.lastPackage("10.0.0.1")->id, "3");
    EXPECT_EQ(store.lastPackage("SN-10.0.0.2")->id, "2");
    EXPECT_FALSE(store.lastPackage("10.0.0.3"));

    // A record written again (a journal taken in twice) is kept once.
    store.write({c, d});
    EXPECT_EQ(store.runs({}).size(), 4u);
}

// A file made by the first schema, with a row as that version wrote it, is brought up to date
// when opened, its row intact.
TEST_F(History, MigratesFromTheFirstSchema)
{
    {
        // The inner block closes this store before the file is opened through sqlite3 directly, so
        // the row is added to a finished file of schema 1.
        SqliteHistoryStore::Options first;
        first.schemaVersion = 1;
        SqliteHistoryStore old(file(), first);
        EXPECT_EQ(old.schemaVersion(), 1);
    }
    const HistoryRecord old = fullRecord("from-v1", "10.1.1.1", 5000);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        const std::string insert =
            "INSERT INTO runs (id, start_ms, end_ms, utc_offset_min, tool_version, computer, os_user, controller, serial,"
            " name, mode, package_info, package_file, package_sha256, signer, core1_result, core1_device_id,"
            " core1_module_id, core1_file, core1_sha256, core1_sectors_erased, core1_sectors_written,"
            " core1_sectors_skipped, core1_sectors_verified, core1_started, core2_result, core2_device_id,"
            " core2_module_id, core2_file, core2_sha256, core2_sectors_erased, core2_sectors_written,"
            " core2_sectors_skipped, core2_sectors_verified, core2_started, result, cause, duration_ms, exit_code)"
            " VALUES ('from-v1', 5000, 88417, -330, '0.1.0', 'line-3-pc', 'operator', '10.1.1.1', 'SN-10.1.1.1',"
            " 'Drive \"West\"', 'changed-only', 'Drive 2.1, für Linie 3', 'drive-2.1.zip', '" + old.packageSha256 +
            "', 'acme-drives', 'written', 7, 2, 'c28.hex', '" + old.core1.sha256 + "', 3, 3, 12, 3, 1, 'failed', 9, 0,"
            " 'arm.hex', '" + old.core2.sha256 + "', 0, 0, 4, 0, 0, 'failed',"
            " 'Core 2: flash error at 0x00204000 (programFlash)', 83417, 1)";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // sqlite3_exec allocates the message, which the caller must release; on success the
        // pointer is still null, and sqlite3_free accepts that.
        sqlite3_free(error);
        sqlite3_close(db);
    }
    SqliteHistoryStore store(file());
    EXPECT_EQ(store.schemaVersion(), 2);
    const std::vector<HistoryRecord> read = store.runs({});
    ASSERT_EQ(read.size(), 1u);
    expectSameRecord(read[0], old);
    // A write after the migration shows that the upgraded table takes new rows and not just that
    // the old one can be read.
    store.write({fullRecord("new", "10.1.1.1", 6000)});
    EXPECT_EQ(store.runs({"10.1.1.1", std::nullopt}).size(), 2u);
    // Opening again changes nothing.
    SqliteHistoryStore again(file());
    EXPECT_EQ(again.schemaVersion(), 2);
    EXPECT_EQ(again.runs({}).size(), 2u);
}

TEST_F(History, AStoreOfANewerProgramIsNotTouched)
{
    {
        SqliteHistoryStore store(file());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        // Adds a version row far above the known 2 to a file that is otherwise valid, so the
        // version alone can be the ground for refusing it.
        EXPECT_EQ(sqlite3_exec(db, "INSERT INTO schema_version (version) VALUES (99)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    try {
        SqliteHistoryStore store(file());
        // Reached only if the constructor did not throw. FAIL records the failure and returns from
        // the test; it does not throw, so the handler below cannot swallow it.
        FAIL() << "opened";
    } catch (const HistoryError& e) {
        EXPECT_NE(std::string(e.what()).find("schema 99, newer than this program's 2"), std::string::npos) << e.what();
    }
}

// Each way a store can refuse a write: the run's record goes to the journal, and the next write
// that reaches the store takes it in: every record stored, none twice, the journal gone.
TEST_F(History, RecordsAStoreCannotTakeAreKeptAndStoredLaterOnce)
{
    // One way to block a store. The function refuse sets up the obstacle, in the file or in the
    // options, and hands back the function that removes it, so the loop below can treat all cases
    // alike.
    struct Case {
        const char* name;
        // Makes the store refuse; returns what undoes it.
        std::function<std::function<void()>(const std::string& path, SqliteHistoryStore::Options& options)> refuse;
    };
    const Case cases[] = {
        {"read-only file",
         [](const std::string& path, SqliteHistoryStore::Options&) -> std::function<void()> {
             QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
             return [path] {
                 QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner);
             };
         }},
        {"full disk",
         [](const std::string& path, SqliteHistoryStore::Options& options) -> std::function<void()> {
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             // Taking the file's present page count as its maximum leaves it no room to grow. The
             // limit is a setting of each connection, so it has to travel through the options to
             // the store opened later.
             sqlite3_stmt* pages = nullptr;
             sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &pages, nullptr);
             sqlite3_step(pages);
             options.maxPageCount = sqlite3_column_int(pages, 0);
             sqlite3_finalize(pages);
             sqlite3_close(db);
             // Holds a reference to the options of the current loop round, so it must be called
             // before that round ends.
             return [&options] { options.maxPageCount = 0; };
         }},
        {"locked database",
         [](const std::string& path, SqliteHistoryStore::Options& options) -> std::function<void()> {
             // Keeps the wait for the lock short; the write is bound to fail, as the lock is held
             // until undo runs.
             options.busyTimeoutMs = 200;
             // The returned function shares ownership of the handle, which keeps the connection,
             // and with it the exclusive lock, alive after this lambda has returned.
             auto holder = std::make_shared<sqlite3*>(nullptr);
             sqlite3_open(path.c_str(), holder.get());
             EXPECT_EQ(sqlite3_exec(*holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
             return [holder] {
                 sqlite3_exec(*holder, "COMMIT", nullptr, nullptr, nullptr);
                 sqlite3_close(*holder);
             };
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(("case" + std::to_string(n) + ".sqlite").c_str());
        // The number goes up only here, after the store's path has used it, so store and journal
        // of a case share it: case0.sqlite and journal0.jsonl.
        const QString journal = dir.path() + "/journal" + QString::number(n++) + ".jsonl";
        SqliteHistoryStore::Options options;
        { SqliteHistoryStore made(path); }
        // The factory captures options by reference, so a store it makes later sees what refuse
        // sets and undo lifts after the recorder was built.
        HistoryRecorder recorder([&] { return std::make_unique<SqliteHistoryStore>(path, options); },
                                 HistoryJournal(journal));
        HistoryRecord first = fullRecord("first-" + std::string(c.name), "10.2.0.1", 1000);
        // More than the pages a new file has free: a full disk refuses it.
        first.cause = std::string(20000, 'x');
        const HistoryRecord second = fullRecord("second-" + std::string(c.name), "10.2.0.1", 2000);
        std::function<void()> undo = c.refuse(path, options);
#ifdef _WIN32
        // Wine run by root writes a read-only file all the same: the row shows nothing there.
        if (std::string(c.name) == "read-only file" && QFile(QString::fromStdString(path)).open(QIODevice::Append)) {
            undo();
            continue;
        }
#endif

        // Root writes a file whatever its mode: the read-only case runs as another user then.
#ifndef _WIN32
        const bool asOtherUser = std::string(c.name) == "read-only file" && geteuid() == 0;
        if (asOtherUser) {
            // QTemporaryDir makes its folder for the owner alone. The other user has to be able to
            // create the journal in it, or the record would be neither stored nor kept.
            QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777));
            // Changes the effective user only; the real user stays root, which is what allows the
            // switch back.
            ASSERT_EQ(seteuid(65534), 0);
        }
#endif
        const HistoryWrite refused = recorder.record({first});
#ifndef _WIN32
        if (asOtherUser) {
            // Comes before undo, which needs root again to change the mode of root's file. No
            // assertion stands between the record call and this one, so a failed check cannot end
            // the test under the other user.
            ASSERT_EQ(seteuid(0), 0);
        }
#endif
        EXPECT_FALSE(refused.stored);
        // Refused by the store and yet not lost: stored is false while kept is true, and the
        // notice has to name the journal file so that the user can find the record.
        EXPECT_TRUE(refused.kept) << refused.journalError;
        EXPECT_FALSE(refused.error.empty());
        EXPECT_NE(refused.notice().find("could not be stored in the history"), std::string::npos) << refused.notice();
        EXPECT_NE(refused.notice().find(journal.toStdString()), std::string::npos) << refused.notice();
        HistoryJournal::Contents kept;
        std::string reason;
        ASSERT_TRUE(HistoryJournal(journal).read(kept, reason)) << reason;
        ASSERT_EQ(kept.records.size(), 1u);
        expectSameRecord(kept.records[0], first);

        undo();
        // The recorder takes in the journal along with the new record.
        const HistoryWrite stored = recorder.record({second});
        EXPECT_TRUE(stored.stored) << stored.error;
        // Counts the records taken from the journal, not the one passed in: first is imported,
        // second is not counted.
        EXPECT_EQ(stored.imported, 1u);
        EXPECT_TRUE(stored.notice().empty());
        EXPECT_FALSE(QFile::exists(journal));
        SqliteHistoryStore store(path);
        const std::vector<HistoryRecord> all = store.runs({});
        ASSERT_EQ(all.size(), 2u);
        // The order follows the start times, 1000 before 2000.
        expectSameRecord(all[0], first);
        expectSameRecord(all[1], second);
    }
}

// A journal left whole after its records were stored (the program ended between the two) is
// taken in again without a second copy; a line that is no record stays in the journal.
TEST_F(History, AJournalTakenInTwiceStoresOnceAndKeepsWhatItCannotRead)
{
    const QString journal = journalPath();
    const HistoryRecord a = fullRecord("a", "10.3.0.1", 1000), b = fullRecord("b", "10.3.0.1", 2000);
    std::string reason;
    ASSERT_TRUE(HistoryJournal(journal).append({a}, reason)) << reason;
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // With no line end after the fragment, the next append has to start a new line itself;
        // otherwise record b would be glued to the fragment and become unreadable too.
        file.write("{\"id\":\"cut-off\",\"start\":\"2026-");   // a write cut short, no line end
    }
    ASSERT_TRUE(HistoryJournal(journal).append({b}, reason)) << reason;
    const std::string path = file();
    // Puts a in the store while it is also still in the journal, the state left by a program that
    // ended after storing but before clearing. The temporary store is closed at the end of the
    // statement.
    SqliteHistoryStore(path).write({a});
    HistoryRecorder recorder([&] { return std::make_unique<SqliteHistoryStore>(path); }, HistoryJournal(journal));
    const HistoryRecord c = fullRecord("c", "10.3.0.1", 3000);
    const HistoryWrite write = recorder.record({c});
    EXPECT_TRUE(write.stored) << write.error;
    SqliteHistoryStore store(path);
    // a was in both places and is still stored once; b came from the journal, and c is the new
    // record.
    EXPECT_EQ(idCounts(store), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    HistoryJournal::Contents left;
    ASSERT_TRUE(HistoryJournal(journal).read(left, reason));
    // The journal is rewritten, not deleted: stored records leave it, while the unreadable line
    // stays for someone to look at.
    EXPECT_TRUE(left.records.empty());
    ASSERT_EQ(left.unreadable.size(), 1u);
    // The fragment is returned byte for byte, with the line end that was added after it.
    EXPECT_EQ(left.unreadable[0].toStdString(), "{\"id\":\"cut-off\",\"start\":\"2026-\n");
}

TEST(HistoryTimes, UtcTextAndDatesRead)
{
    EXPECT_EQ(utcText(1700000000123), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(utcFromText("2023-11-14T22:13:20.123Z"), std::optional<int64_t>(1700000000123));
    // A date alone means midnight UTC: 22:13:20 is 80000 seconds, and 1700000000 - 80000 =
    // 1699920000.
    EXPECT_EQ(utcFromText("2023-11-14"), std::optional<int64_t>(1699920000000));
    // The offset is subtracted: 23:13:20 at +01:00 is 22:13:20 UTC.
    EXPECT_EQ(utcFromText("2023-11-14T23:13:20+01:00"), std::optional<int64_t>(1700000000000));
    EXPECT_FALSE(utcFromText("yesterday"));
    // The offset is in minutes: -330 is five and a half hours back, from 22:13:20 to 16:43:20. The
    // 123 milliseconds are left out of this form.
    EXPECT_EQ(localText(1700000000123, -330), "2023-11-14 16:43:20 -05:30");
}

}  // namespace
