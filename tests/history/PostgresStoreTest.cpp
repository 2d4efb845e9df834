// The shared history on a real, throw-away PostgreSQL server (Debian's postgresql): a cluster
// in a temporary folder, reached only through a Unix socket there (no TCP port is opened), run
// as an unprivileged user when the test runs as root. Skipped only when the server's programs
// are not installed.
#include "history/PostgresHistoryStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

#include <map>

namespace {

// The newest installed server's programs folder; empty when none is installed.
QString serverPrograms()
{
    // Sorted by name and walked from the end: with folders 15 and 16 present, 16 is tried first. A
    // folder without initdb is passed over, as a server cannot be set up from it.
    const QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto v = versions.rbegin(); v != versions.rend(); ++v)
        if (QFileInfo::exists("/usr/lib/postgresql/" + *v + "/bin/initdb"))
            return "/usr/lib/postgresql/" + *v + "/bin";
    // The null string counts as empty, which is what SetUp tests to skip.
    return {};
}

// GoogleTest builds a new fixture object for each test, so the tests share no cluster, folder or
// rows.
class PostgresStore : public ::testing::Test {
protected:
    // The order matters: the folder changes hands before initdb writes into it, and initdb must
    // have made the cluster before pg_ctl can start it. A failed ASSERT or the skip leaves SetUp
    // at once and the test body does not run, but TearDown still does.
    void SetUp() override
    {
        bin = serverPrograms();
        if (bin.isEmpty())
            GTEST_SKIP() << "PostgreSQL's server programs are not installed (/usr/lib/postgresql/*/bin/initdb)";
        ASSERT_TRUE(dir.isValid());
        data = dir.path() + "/data";
        if (geteuid() == 0) {
            // The server refuses to run as root.
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            // QTemporaryDir makes a folder only its owner can enter. Without the new owner, initdb
            // could not create data there, nor the server its log and socket.
            ASSERT_EQ(chown(dir.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid), 0);
            // The "--" ends runuser's own options, so that -D and the like reach the server
            // program.
            asUser = QStringList{"runuser", "-u", "nobody", "--"};
        }
        // With "trust" the server asks for no password, which is why the URL below carries only
        // the user made here.
        ASSERT_EQ(run("initdb", {"-D", data, "-A", "trust", "-U", "kelvane", "--no-sync"}), 0) << output;
        // -w waits until the server accepts connections, so a test can connect as soon as SetUp
        // returns. The text after -o goes to the server itself: no TCP address, and the socket in
        // the temporary folder.
        ASSERT_EQ(run("pg_ctl", {"-D", data, "-w", "-l", dir.path() + "/server.log", "-o",
                                 "-c listen_addresses='' -k " + dir.path() + " -c fsync=off", "start"}),
                  0)
            << output;
        started = true;
        // The URL names no host before the path; a host parameter that starts with a slash is
        // taken as the folder of the Unix socket.
        url = "postgresql:///postgres?host=" + dir.path().toStdString() + "&user=kelvane";
    }
    // Runs before the members are destroyed, so the server is down when QTemporaryDir removes its
    // files. "immediate" skips the orderly shutdown, as the data is thrown away anyway.
    void TearDown() override
    {
        if (started)
            run("pg_ctl", {"-D", data, "-m", "immediate", "stop"});
    }

    // Returns the program's exit code, or -1 when it did not start, crashed or took longer than
    // two minutes. After a failed start or a timeout, output still holds the text of the call
    // before.
    int run(const QString& program, const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The unprivileged user may have no access to the folder the test was started in.
        p.setWorkingDirectory(dir.path());
        if (asUser.isEmpty())
            p.start(bin + "/" + program, args);
        else
            p.start(asUser.first(), asUser.mid(1) + QStringList{bin + "/" + program} + args);
        if (!p.waitForFinished(120000))
            return -1;
        output = p.readAll().toStdString();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString bin, data;
    QStringList asUser;
    QTemporaryDir dir;
    // Set only once pg_ctl has reported success, so TearDown does not try to stop a server that
    // never ran.
    bool started = false;
    std::string url, output;
};

// Builds a full record whose two cores differ in result, file, hash and counts, so that mixing
// them up shows. The quotes in the name would break an SQL text put together without escaping.
HistoryRecord sample(const std::string& id, const std::string& controller, int64_t start)
{
    HistoryRecord r;
    r.id = id;
    r.startMs = start;
    r.endMs = start + 61234;
    r.utcOffsetMinutes = 120;
    r.toolVersion = "0.1.0";
    r.computer = "pc-7";
    r.user = "anna";
    r.controller = controller;
    r.serial = "S-" + controller;
    r.name = "Press 'B'";
    r.mode = RunMode::ChangedOnly;
    r.packageInfo = "Press firmware 3.0";
    r.packageFile = "press-3.0.zip";
    r.packageSha256 = std::string(64, 'd');
    r.signer = "unsigned";
    r.core1 = {CoreResult::Skipped, 3, 1, "c28.hex", std::string(64, 'e'), 0, 0, 9, 0, true};
    r.core2 = {CoreResult::Written, 4, 1, "m3.hex", std::string(64, 'f'), 2, 2, 5, 2, true};
    r.result = "success";
    r.exitCode = 0;
    return r;
}

TEST_F(PostgresStore, KeepsRecordsFieldByFieldAndAnswersTheQueries)
{
    PostgresHistoryStore store(url);
    EXPECT_EQ(store.schemaVersion(), 2);
    EXPECT_EQ(store.where().find("password"), std::string::npos);
    // A run that chose no package: its empty texts and default cores must come back as they were.
    HistoryRecord failed = sample("2", "10.1.0.1", 2000);
    failed.packageInfo = failed.packageFile = failed.packageSha256 = failed.signer = "";
    failed.result = "failed";
    failed.cause = "Core 2: the loader answered ERR_FLASH_ERASE (00204000) to eraseSector 00204000";
    failed.core1 = failed.core2 = CoreRecord{};
    failed.exitCode = 1;
    const HistoryRecord first = sample("1", "10.1.0.1", 1000), other = sample("3", "10.1.0.2", 3000);
    store.write({first, failed, other});
    store.write({first});   // again: kept once

    const std::vector<HistoryRecord> all = store.runs({});
    ASSERT_EQ(all.size(), 3u);
    using Pair = std::pair<const HistoryRecord*, const HistoryRecord*>;
    // Pairs by position, so this also expects the oldest run first: starts 1000, 2000, 3000.
    for (const auto& [read, written] : {Pair(&all[0], &first), Pair(&all[1], &failed), Pair(&all[2], &other)}) {
        SCOPED_TRACE(written->id);
        EXPECT_EQ(read->id, written->id);
        EXPECT_EQ(read->startMs, written->startMs);
        EXPECT_EQ(read->endMs, written->endMs);
        EXPECT_EQ(read->utcOffsetMinutes, written->utcOffsetMinutes);
        EXPECT_EQ(read->toolVersion, written->toolVersion);
        EXPECT_EQ(read->computer, written->computer);
        EXPECT_EQ(read->user, written->user);
        EXPECT_EQ(read->controller, written->controller);
        EXPECT_EQ(read->serial, written->serial);
        EXPECT_EQ(read->name, written->name);
        EXPECT_EQ(read->mode, written->mode);
        EXPECT_EQ(read->packageInfo, written->packageInfo);
        EXPECT_EQ(read->packageFile, written->packageFile);
        EXPECT_EQ(read->packageSha256, written->packageSha256);
        EXPECT_EQ(read->signer, written->signer);
        for (const auto& [a, b] : {std::pair(&read->core1, &written->core1), std::pair(&read->core2, &written->core2)}) {
            EXPECT_EQ(a->result, b->result);
            EXPECT_EQ(a->deviceId, b->deviceId);
            EXPECT_EQ(a->moduleId, b->moduleId);
            EXPECT_EQ(a->file, b->file);
            EXPECT_EQ(a->sha256, b->sha256);
            EXPECT_EQ(a->sectorsErased, b->sectorsErased);
            EXPECT_EQ(a->sectorsWritten, b->sectorsWritten);
            EXPECT_EQ(a->sectorsSkipped, b->sectorsSkipped);
            EXPECT_EQ(a->sectorsVerified, b->sectorsVerified);
            EXPECT_EQ(a->started, b->started);
        }
        EXPECT_EQ(read->result, written->result);
        EXPECT_EQ(read->cause, written->cause);
        EXPECT_EQ(read->exitCode, written->exitCode);
    }
    // Run 1 has this serial but started at 1000, before 1500, and run 3 has another serial; only
    // run 2, at 2000, is left.
    EXPECT_EQ(store.runs({"S-10.1.0.1", 1500}).size(), 1u);
    const std::vector<HistoryRecord> inventory = store.inventory();
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_EQ(inventory[0].id, "1");   // the failed run chose no package
    EXPECT_EQ(inventory[1].id, "3");
    // The last run may be a failed one without a package, here run 2; the last package goes back
    // to run 1.
    EXPECT_EQ(store.lastRun("10.1.0.1")->id, "2");
    EXPECT_EQ(store.lastPackage("10.1.0.1")->id, "1");

    // A second program opening the same server finds the schema in place.
    PostgresHistoryStore again(url);
    EXPECT_EQ(again.schemaVersion(), 2);
    EXPECT_EQ(again.runs({}).size(), 3u);
}

// Four programs at once on a new database, each bringing its schema up to date and writing
// runs of its own in transactions of one, some twice: every run there, none twice.
TEST_F(PostgresStore, FourWritersAtOnceLoseNothingAndStoreNothingTwice)
{
    // Each writer sends its first five runs again: 260 records are sent and 240 must be stored.
    constexpr int writers = 4, each = 60;
    std::vector<std::unique_ptr<QProcess>> processes;
    // All are started before the first wait, so that they overlap. The names pc0 to pc3 keep the
    // ids of different writers apart, as in pc0-7 and pc1-7.
    for (int w = 0; w < writers; ++w) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(KELVANE_HISTORY_WRITER),
                 {QString::fromStdString(url), "pc" + QString::number(w), QString::number(each)});
        processes.push_back(std::move(p));
    }
    for (auto& p : processes) {
        ASSERT_TRUE(p->waitForFinished(240000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
    }
    PostgresHistoryStore store(url);
    std::map<std::string, int> counts;
    for (const HistoryRecord& r : store.runs({}))
        ++counts[r.id];
    // Must come before the loop below, whose counts[] would add a missing id with the count 0.
    EXPECT_EQ(counts.size(), size_t(writers * each));
    for (int w = 0; w < writers; ++w)
        for (int n = 0; n < each; ++n)
            EXPECT_EQ(counts["pc" + std::to_string(w) + "-" + std::to_string(n)], 1) << w << " " << n;
    EXPECT_EQ(store.schemaVersion(), 2);

    // kelvane-cli reads the same server when --history names it.
    QProcess cli;
    cli.start(QStringLiteral(KELVANE_CLI), {"--history", QString::fromStdString(url), "history", "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const QJsonObject history = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
    EXPECT_EQ(history["runs"].toArray().size(), writers * each);
    EXPECT_EQ(history["store"].toString().toStdString(), PostgresHistoryStore::withoutPassword(url));
    cli.start(QStringLiteral(KELVANE_CLI), {"--history", QString::fromStdString(url), "inventory", "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(cli.readAllStandardOutput()).object()["controllers"].toArray().size(), 8);
}

}  // namespace
