// Every run of kelvane-cli on record: the rows a run leaves in the history, field by field, for
// each kind of end; the history and inventory commands over them; a store that cannot be
// written loses no record.
#include "tests/cli/CliFirmware.h"
#include "tests/support/CliProcess.h"

#include "history/SqliteHistoryStore.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QSysInfo>

#include <set>

using namespace simtest;
using namespace clitest;
using testsupport::CliResult;

namespace {

// Runs the command-line tool as a child process against a simulated controller and checks the
// history it leaves. The fixture gives each test its own folders for firmware, simulator state and
// user data; cli() runs the tool there and runs() reads the store directly, so the tool's JSON and
// CSV can be compared with the rows themselves. Rows are read by position, so the order of the
// runs inside a test matters. Whether anything reached the controller is judged by the simulator's
// journal, a different file from the journal in which the tool keeps records it could not store.
constexpr int cliTimeoutMs = 240000;
// Given both to the simulator and, through target(), to the tool; the two must agree or no loader
// switch reaches the simulator.
constexpr uint16_t httpPort = Simulator::unprivilegedHttpPort;

// `firstByte` is a byte address, while `start` is in the core's own units. The C28 addresses
// 16-bit words, so its callers double the address: word 0x13B900 is byte 0x277200. On the M3 the
// start 0x204001 is the code at 0x204000 with the Thumb bit set.
TestImage smallImage(int identity, uint32_t start, uint32_t firstByte, size_t bytes, uint32_t seed)
{
    TestImage image;
    image.identity = identity;
    image.start = start;
    image.chunks.push_back({firstByte, randomBytes(bytes, seed)});
    return image;
}

// Gives lowercase hex text, the form in which records and the tool's JSON hold their digests; the
// comparisons are of plain strings, so case matters.
std::string sha256Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// GoogleTest builds a new fixture object for each test, so no test sees another's history, journal
// or firmware.
class CliHistory : public ::testing::Test {
protected:
    // The default catalogue, one unsigned package for both cores, is on disk before any run.
    // Pointing XDG_DATA_HOME at a temporary folder keeps the tool's fallback journal out of the
    // real user's data and puts it where journalPath() looks.
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid() && state.isValid() && home.isValid());
        writeFirmwareZip(work.path(), {{"Drive 2.1", "arm.hex", "c28.hex", &arm, &c28}});
        sim = std::make_unique<Simulator>(addressForCurrentTest(), state.path(),
                                          QStringList{"--loader-delay-ms", "20", "--journal", state.path() + "/journal.jsonl"},
                                          httpPort);
        ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();
        environment.insert("XDG_DATA_HOME", home.path());
    }
    // EveryRunLeavesItsRowFieldByField has already stopped the simulator by the time this runs, so
    // stop() has to bear a second call.
    void TearDown() override { sim->stop(); }

    // The working folder is where the tool finds ./firmware. `--history` goes before the command,
    // and the store is a parameter so that a test can name one that cannot be written.
    CliResult cli(QStringList args, const QString& store)
    {
        return testsupport::runCli(QStringLiteral(KELVANE_CLI), work.path(), QStringList{"--history", store} + args,
                                   cliTimeoutMs, environment);
    }
    CliResult cli(QStringList args) { return cli(args, storePath()); }
    QStringList target() const { return {QString::fromStdString(sim->address()), "--http-port", QString::number(httpPort)}; }
    QString storePath() const { return work.path() + "/history.sqlite"; }
    QString journalPath() const { return home.path() + "/kelvane/history-journal.jsonl"; }
    // Opens the store afresh on each call and closes it on return, so it sees what the finished
    // tool process wrote and holds nothing open for the next one. The empty filter selects every
    // row, and callers rely on the oldest coming first.
    std::vector<HistoryRecord> runs()
    {
        SqliteHistoryStore store(storePath().toStdString());
        return store.runs({});
    }
    // Records carry the digest of the HEX file's text, not of the decoded bytes, so expected
    // digests are taken from this text.
    QByteArray hexText(const TestImage& image) const { return QByteArray::fromStdString(image.hexText()); }

    const TestImage c28 = smallImage(c28Identity, 0x13B900, 0x13B900 * 2, 0x1400, 91);
    const TestImage arm = smallImage(m3Identity, 0x204001, 0x204000, 0xC00, 92);
    QTemporaryDir work, state, home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Declared after the temporary folders, so it is destroyed before them: the simulator keeps
    // its state and journal in one of them.
    std::unique_ptr<Simulator> sim;
};

// Program, a changed-only re-run, verify, a failed run and a refusal: one row each, in order,
// every field as the run ended.
TEST_F(CliHistory, EveryRunLeavesItsRowFieldByField)
{
    // The digest covers the whole zip file and has to be taken now, because the archive is deleted
    // and replaced further down.
    QFile archive(work.path() + "/firmware/firmware.zip");
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const std::string archiveSha256 = sha256Of(archive.readAll());
    archive.close();
    // Taken on either side of all five runs, these two times bound each row: before <= start <=
    // end <= after.
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(cli(QStringList{"program"} + target()).exitCode, 0);
    // Depends on the run before it: only because the flash already holds the package can this one
    // skip all its sectors.
    ASSERT_EQ(cli(QStringList{"program", "--changed-only"} + target()).exitCode, 0);
    ASSERT_EQ(cli(QStringList{"verify"} + target()).exitCode, 0);
    // Has to follow the three runs that need a live controller. Both later runs still name the
    // same address, so all five rows belong to one controller.
    sim->stop();
    // The controller is gone: the run fails at its loader switch.
    const CliResult failed = cli(QStringList{"program", "--json"} + target());
    ASSERT_EQ(failed.exitCode, 1);
    // A catalogue with nothing to program: refused before anything is sent.
    QFile::remove(work.path() + "/firmware/firmware.zip");
    writeFirmwareZip(work.path(), {{"Descriptions only", "", "", nullptr, nullptr}});
    ASSERT_EQ(cli(QStringList{"program"} + target()).exitCode, 1);
    const int64_t after = QDateTime::currentMSecsSinceEpoch();

    const std::vector<HistoryRecord> rows = runs();
    // Fatal on purpose: the checks below index rows 0 to 4.
    ASSERT_EQ(rows.size(), 5u);
    const std::string ip = sim->address();
    // A set drops duplicates, so its size equals the number of rows only if no two runs share an
    // id.
    std::set<std::string> ids;
    for (const HistoryRecord& r : rows) {
        SCOPED_TRACE(r.result);
        ids.insert(r.id);
        EXPECT_EQ(r.id.size(), 36u);
        EXPECT_LE(before, r.startMs);
        EXPECT_LE(r.startMs, r.endMs);
        EXPECT_LE(r.endMs, after);
        // offsetFromUtc() is in seconds while the record holds minutes: two hours east of UTC is
        // 7200 / 60 = 120.
        EXPECT_EQ(r.utcOffsetMinutes, QDateTime::currentDateTime().offsetFromUtc() / 60);
        EXPECT_EQ(r.toolVersion, KELVANE_EXPECTED_VERSION);
        EXPECT_EQ(r.computer, QSysInfo::machineHostName().toStdString());
        EXPECT_FALSE(r.user.empty());
        EXPECT_EQ(r.controller, ip);
        EXPECT_EQ(r.serial, "");   // named by its address: discovery never saw it
    }
    EXPECT_EQ(ids.size(), rows.size());

    const HistoryRecord& program = rows[0];
    EXPECT_EQ(program.mode, RunMode::Program);
    EXPECT_EQ(program.result, "success");
    EXPECT_EQ(program.exitCode, 0);
    EXPECT_EQ(program.cause, "");
    EXPECT_EQ(program.packageInfo, "Drive 2.1");
    EXPECT_EQ(program.packageFile, "firmware.zip");
    EXPECT_EQ(program.packageSha256, archiveSha256);
    EXPECT_EQ(program.signer, "unsigned");
    EXPECT_EQ(program.core1.file, "c28.hex");
    EXPECT_EQ(program.core1.sha256, sha256Of(hexText(c28)));
    EXPECT_EQ(program.core2.file, "arm.hex");
    EXPECT_EQ(program.core2.sha256, sha256Of(hexText(arm)));
    // One loop serves both cores; comparing the pointer with core1 picks the identity to expect.
    // Its low byte is the device id.
    for (const CoreRecord* core : {&program.core1, &program.core2}) {
        EXPECT_EQ(core->result, CoreResult::Written);
        EXPECT_EQ(core->deviceId, core == &program.core1 ? (c28Identity & 0xFF) : (m3Identity & 0xFF));
        EXPECT_EQ(core->moduleId, 1);
        // The count may be absent, so its presence is asserted before it is dereferenced. The
        // checks after it tie the counts together: on a full run, as many sectors are erased and
        // verified as are written, and none is skipped.
        ASSERT_TRUE(core->sectorsWritten);
        EXPECT_GT(*core->sectorsWritten, 0);
        EXPECT_EQ(core->sectorsErased, core->sectorsWritten);
        EXPECT_EQ(core->sectorsSkipped, 0);
        EXPECT_EQ(core->sectorsVerified, core->sectorsWritten);
        EXPECT_TRUE(core->started);
    }

    const HistoryRecord& changed = rows[1];
    EXPECT_EQ(changed.mode, RunMode::ChangedOnly);
    EXPECT_EQ(changed.result, "success");
    EXPECT_EQ(changed.packageSha256, program.packageSha256);
    // Pairs each core with the same core of the first run: what was written then must be exactly
    // what is skipped now. Written and erased are a recorded 0 here, which is not the same as the
    // missing count of a verify.
    for (const auto& [now, then] : {std::pair(&changed.core1, &program.core1), std::pair(&changed.core2, &program.core2)}) {
        EXPECT_EQ(now->result, CoreResult::Skipped);
        EXPECT_EQ(now->sectorsWritten, 0);
        EXPECT_EQ(now->sectorsErased, 0);
        EXPECT_EQ(now->sectorsSkipped, then->sectorsWritten);
        EXPECT_TRUE(now->started);
    }

    const HistoryRecord& verify = rows[2];
    EXPECT_EQ(verify.mode, RunMode::Verify);
    EXPECT_EQ(verify.result, "holds");
    EXPECT_TRUE(verify.verified());
    EXPECT_EQ(verify.packageInfo, "Drive 2.1");
    // A verify programs nothing, so the core result is NotRun and the written count has no value
    // rather than 0. Both cores count as started because their flash held the package and verify
    // set them running again.
    for (const CoreRecord* core : {&verify.core1, &verify.core2}) {
        EXPECT_EQ(core->result, CoreResult::NotRun);
        EXPECT_FALSE(core->sectorsWritten);
        EXPECT_TRUE(core->started);
        EXPECT_EQ(core->moduleId, 1);
    }

    // This run ended before any loader reported an identity, so no package was chosen and neither
    // core has a device id.
    const HistoryRecord& fail = rows[3];
    EXPECT_EQ(fail.mode, RunMode::Program);
    EXPECT_EQ(fail.result, "failed");
    EXPECT_EQ(fail.exitCode, 1);
    EXPECT_FALSE(fail.hasPackage());
    EXPECT_EQ(fail.signer, "");
    const QJsonObject failedJson = QJsonDocument::fromJson(QByteArray::fromStdString(failed.out)).object();
    const QJsonObject failedController = failedJson["controllers"].toArray()[0].toObject();
    // The record has one field for what the JSON splits in two: it holds the detailed cause if
    // there is one, otherwise the general failure text.
    EXPECT_EQ(fail.cause, (failedController["cause"].isNull() ? failedController["failure"] : failedController["cause"])
                              .toString()
                              .toStdString());
    // Two empty texts would pass the comparison above, so the cause is also required to say
    // something.
    EXPECT_FALSE(fail.cause.empty());
    EXPECT_EQ(failedJson["history"].toObject()["stored"], true);
    for (const CoreRecord* core : {&fail.core1, &fail.core2}) {
        EXPECT_EQ(core->result, CoreResult::NotRun);
        EXPECT_FALSE(core->deviceId);
        EXPECT_FALSE(core->started);
    }

    const HistoryRecord& refused = rows[4];
    EXPECT_EQ(refused.result, "refused");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.cause,
              "Cannot find the firmware for this device: no package of the firmware catalogue can be programmed (every "
              "refusal is in the log)");

    // The history command gives the same rows; the inventory the package each controller holds.
    const CliResult history = cli({"history", "--json", "--controller", QString::fromStdString(ip)});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(history.out)).object();
    EXPECT_EQ(doc["version"].toString(), KELVANE_EXPECTED_VERSION);
    const QJsonArray listed = doc["runs"].toArray();
    ASSERT_EQ(listed.size(), 5);
    EXPECT_EQ(listed[0].toObject()["id"].toString().toStdString(), program.id);
    EXPECT_EQ(listed[0].toObject()["package"].toObject()["sha256"].toString().toStdString(), program.packageSha256);
    EXPECT_EQ(listed[0].toObject()["core2"].toObject()["sectors"].toObject()["written"].toInt(),
              *program.core2.sectorsWritten);
    EXPECT_EQ(listed[4].toObject()["result"].toString(), "refused");

    // The limit is the third run's own start time, and that run must still be listed: rows 2, 3
    // and 4 stay, rows 0 and 1 drop out.
    const CliResult since = cli({"history", "--csv", "--since", QString::fromStdString(utcText(rows[2].startMs))});
    ASSERT_EQ(since.exitCode, 0) << since.err;
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 4) << since.out;   // a header and three runs
    EXPECT_EQ(since.out.find(program.id), std::string::npos);
    // Each line: the run's id first, then its fields, every one in its column.
    const std::string verifyLine = since.out.substr(since.out.find('\n') + 1);
    EXPECT_EQ(verifyLine.substr(0, verify.id.size() + 1), verify.id + ",") << since.out;
    EXPECT_EQ(std::count(verifyLine.begin(), verifyLine.begin() + long(verifyLine.find('\n')), ','),
              std::count(since.out.begin(), since.out.begin() + long(since.out.find('\n')), ','))
        << since.out;

    // The newest rows are the failed and the refused run, which say nothing of what the flash
    // holds. The inventory has to look past them to the verify, the last run that established the
    // package.
    const CliResult inventory = cli({"inventory", "--json"});
    ASSERT_EQ(inventory.exitCode, 0) << inventory.err;
    const QJsonArray controllers =
        QJsonDocument::fromJson(QByteArray::fromStdString(inventory.out)).object()["controllers"].toArray();
    ASSERT_EQ(controllers.size(), 1) << inventory.out;
    const QJsonObject known = controllers[0].toObject();
    EXPECT_EQ(known["controller"].toString().toStdString(), ip);
    EXPECT_EQ(known["package"].toObject()["info"].toString(), "Drive 2.1");
    EXPECT_EQ(known["mode"].toString(), "verify");
    EXPECT_EQ(known["verified"], true);
    EXPECT_EQ(known["run"].toString().toStdString(), verify.id);

    // Two output formats at once, a time that cannot be read and a surplus argument: each is a
    // usage error, exit code 2, unlike the 1 of a run that failed.
    for (const QStringList& usage : {QStringList{"history", "--json", "--csv"}, QStringList{"history", "--since", "soon"},
                                     QStringList{"inventory", "extra"}})
        EXPECT_EQ(cli(usage).exitCode, 2) << usage.join(' ').toStdString();
}

// A store that cannot be written: the run still ends with its own result, says the record was
// not stored, and keeps it in the operator's journal; the next run that reaches a store puts
// both there, once each.
TEST_F(CliHistory, AStoreThatCannotBeWrittenLosesNoRecord)
{
    // A regular file stands where the store's path needs a folder, so nothing can be created
    // beneath it. Unlike a permission bit, this also holds when the tests run as root.
    QFile blocker(work.path() + "/not-a-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unwritable = work.path() + "/not-a-folder/history.sqlite";

    // Only this run names the blocked store; the later one uses the normal path and so is the
    // first that can take the waiting record.
    const CliResult first = cli(QStringList{"verify", "--json"} + target(), unwritable);
    EXPECT_EQ(first.exitCode, 4) << first.err;   // nothing programmed yet: the package is not held
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(first.out)).object();
    EXPECT_EQ(doc["controllers"].toArray()[0].toObject()["result"], "differs");
    const QJsonObject history = doc["history"].toObject();
    EXPECT_EQ(history["stored"], false);
    // The operator is told on both channels where the record went: the path in the JSON and the
    // same path on standard error.
    EXPECT_EQ(history["journal"].toString(), journalPath());
    EXPECT_NE(first.err.find("kelvane-cli: the run's record could not be stored in the history ("), std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("it is kept in " + journalPath().toStdString()), std::string::npos) << first.err;
    ASSERT_TRUE(QFile::exists(journalPath()));

    const CliResult second = cli(QStringList{"program"} + target());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err.find("could not be stored"), std::string::npos) << second.err;
    const std::vector<HistoryRecord> rows = runs();
    // The waiting record must come out before the run that delivered it, so the verify is row 0
    // and the program run row 1.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].result, "differs");
    EXPECT_EQ(rows[0].mode, RunMode::Verify);
    EXPECT_EQ(rows[1].result, "success");
    // Once its records are in the store the journal has to go, or the next run would meet them
    // again.
    EXPECT_FALSE(QFile::exists(journalPath()));
}

// Requests the simulator got on any port so far: its journal's lines.
size_t journalLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return size_t(file.readAll().count('\n'));
}

// The choice before anything is sent: which catalogue, whether the controller's identities are
// on record, the options; the exit code and whether the controller was sent anything at all.
TEST_F(CliHistory, ThePreflightSendsNothingUnlessTheRunCanChooseWithoutAsking)
{
    // Only identity 0x0307 belongs to neither simulated core. `armB` shares its identity with
    // `arm`, so packages A and B both fit the controller and identities alone cannot decide
    // between them.
    const TestImage otherArm = smallImage(0x0307, 0x204001, 0x204000, 0x400, 93);
    const TestImage armB = smallImage(m3Identity, 0x204001, 0x204000, 0x800, 94);
    const Package a{"Drive A", "arm.hex", "c28.hex", &arm, &c28};
    const Package b{"Drive B", "arm-b.hex", "", &armB, nullptr};
    const Package other{"Other drive", "other.hex", "", &otherArm, nullptr};
    const Package textOnly{"Descriptions only", "", "", nullptr, nullptr};
    // One line of the decision table. Exit code 0 is success, 1 a refusal or failure, 3 a choice
    // left open; `sent` is separate because a run can fail either before or after contacting the
    // loaders.
    struct Row {
        const char* name;
        std::vector<std::pair<QString, std::vector<Package>>> archives;
        int recordedArm;         // Core 2's identity an earlier run read (Core 1's is c28's); 0: none
        QStringList args;
        int exitCode;
        bool sent;
        const char* says;        // on standard output or error
    };
    // Each row with exit code 3 expects nothing sent. A recorded identity only helps to choose:
    // with 0x0307 on record the history points to the other drive, but the loaders report the real
    // identities and package A is programmed. A package named by its file still needs the loaders
    // to find that it does not fit, hence exit code 1 with `sent` true.
    const Row rows[] = {
        {"one package", {{"a.zip", {a}}}, 0, {"program"}, 0, true, "Success."},
        {"several, none named, nothing on record", {{"a.zip", {a}}, {"other.zip", {other}}}, 0, {"program"}, 3, false,
         "1. Drive A"},
        {"several, verify alike", {{"a.zip", {a}}, {"other.zip", {other}}}, 0, {"verify"}, 3, false, "2. Other drive"},
        {"several, the identities on record pick one", {{"a.zip", {a}}, {"other.zip", {other}}}, m3Identity, {"program"}, 0, true,
         "Success."},
        {"the identities on record are out of date: the loaders have the say", {{"a.zip", {a}}, {"other.zip", {other}}},
         0x0307, {"program"}, 0, true, "Success."},
        {"several fit the identities on record", {{"ab.zip", {a, b}}, {"other.zip", {other}}}, m3Identity, {"program"}, 3, false,
         "2. Drive B"},
        {"named by its description", {{"ab.zip", {a, b}}}, 0, {"program", "--package", "Drive B"}, 0, true, "Success."},
        {"named by its file, which fits no identity", {{"a.zip", {a}}, {"other.zip", {other}}}, 0,
         {"program", "--package", "other.zip"}, 1, true, "Cannot find the firmware for this device"},
        {"a name no package has", {{"a.zip", {a}}}, 0, {"program", "--package", "Drive Z"}, 1, false,
         "no package of the catalogue is named 'Drive Z'"},
        {"every package refused", {{"t.zip", {textOnly}}}, 0, {"verify"}, 1, false,
         "no package of the firmware catalogue can be programmed"},
        {"--ask-loader reads the identities", {{"a.zip", {a}}, {"other.zip", {other}}}, 0,
         {"program", "--ask-loader"}, 0, true, "Success."},
        {"--dry-run of one package", {{"a.zip", {a}}}, m3Identity, {"program", "--dry-run"}, 0, false,
         "sectors a changed-only run compares"},
        {"--dry-run of an open choice", {{"ab.zip", {a, b}}}, 0, {"verify", "--dry-run"}, 3, false,
         "not started: several packages fit"},
    };
    const QString journal = state.path() + "/journal.jsonl";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows use different archive names, so a leftover a.zip would join the next row's
        // catalogue and change which packages fit.
        QDir(work.path() + "/firmware").removeRecursively();
        for (const auto& [archive, packages] : row.archives)
            writeFirmwareZip(work.path(), packages, archive);
        // Earlier rows' runs recorded this same controller; their identities would otherwise
        // settle a choice that the row expects to stay open.
        QFile::remove(storePath());
        if (row.recordedArm != 0) {
            HistoryRecord earlier;
            earlier.id = newRecordId();
            // A minute in the past, so that the run under test sorts after it and is the last row.
            earlier.startMs = earlier.endMs = QDateTime::currentMSecsSinceEpoch() - 60000;
            earlier.controller = sim->address();
            earlier.mode = RunMode::Verify;
            earlier.result = "holds";
            earlier.core1.deviceId = c28Identity & 0xFF;
            earlier.core1.moduleId = c28Identity >> 8;
            // Splits an identity as the loaders report it: 0x0307 gives device 7 and module 3.
            earlier.core2.deviceId = row.recordedArm & 0xFF;
            earlier.core2.moduleId = row.recordedArm >> 8;
            // The temporary store is gone at the end of this statement, before the tool opens the
            // same file.
            SqliteHistoryStore(storePath().toStdString()).write({earlier});
        }
        // One simulator serves all rows and its journal only grows, so a row is judged by the
        // lines its own run adds.
        const size_t before = journalLines(journal);
        // Puts the address and port between the command and its options: {"program", "--package",
        // "Drive B"} becomes program, address, --http-port, port, --package, Drive B.
        const CliResult run = cli(QStringList{row.args.front()} + target() + row.args.mid(1));
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_EQ(journalLines(journal) > before, row.sent) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(row.says), std::string::npos) << run.out << run.err;
        // A dry run is not a run on record, so the row count below does not apply to it.
        if (row.args.contains("--dry-run")) {
            EXPECT_NE(run.out.find("Dry run: nothing was sent to any controller."), std::string::npos) << run.out;
            continue;
        }
        // Whatever happened, the run is on record.
        const std::vector<HistoryRecord> recorded = runs();
        ASSERT_EQ(recorded.size(), row.recordedArm != 0 ? 2u : 1u);
        // Nothing sent means that no package was settled on, and the record must not name one.
        if (!row.sent) {
            EXPECT_FALSE(recorded.back().hasPackage());
        }
    }
}

// A dry run names what the run would write, with the digests, before anything is sent.
TEST_F(CliHistory, ADryRunShowsPackageFilesDigestsAndSectors)
{
    const CliResult run = cli(QStringList{"program", "--json", "--dry-run", "--changed-only"} + target());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    EXPECT_EQ(doc["dryRun"], true);
    const QJsonObject controller = doc["controllers"].toArray()[0].toObject();
    EXPECT_EQ(controller["decision"], "program");
    // Null because the store is new: no earlier run of this controller exists to be shown.
    EXPECT_TRUE(controller["last"].isNull());
    const QJsonObject package = controller["packages"].toArray()[0].toObject();
    EXPECT_EQ(package["info"], "Drive 2.1");
    EXPECT_EQ(package["file"], "firmware.zip");
    // An unsigned package has a null signer here, whereas the history row of a real run says
    // "unsigned".
    EXPECT_TRUE(package["signer"].isNull());
    EXPECT_EQ(package["core1Sha256"].toString().toStdString(), sha256Of(hexText(c28)));
    EXPECT_EQ(package["core2Sha256"].toString().toStdString(), sha256Of(hexText(arm)));
    // Core 1's image lies in one C28 sector, with the reset-vector sector beside it; Core 2's in
    // the M3 sector that also holds its reset vector.
    const QJsonObject sectors = package["sectors"].toObject();
    EXPECT_EQ(sectors["core1"].toArray().size(), 2) << run.out;
    EXPECT_EQ(sectors["core2"].toArray().size(), 1) << run.out;
    EXPECT_EQ(sectors["core2"].toArray()[0].toObject()["first"], "00204000");
    // The simulator has served only this test, so an absolute count of 0 shows that not even the
    // identities were asked for.
    EXPECT_EQ(journalLines(state.path() + "/journal.jsonl"), 0u);
    EXPECT_TRUE(runs().empty());
}

}  // namespace
