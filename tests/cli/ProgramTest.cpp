// kelvane-cli program against kelvane-devsim: the whole run of the window, headless.
#include "tests/programming/SimHarness.h"
#include "tests/cli/CliFirmware.h"
#include "tests/support/CliProcess.h"
#include "harness/HexText.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include "wire/WireContract.h"

#include <algorithm>
#include <map>
#include <csignal>

#include <signal.h>

using namespace simtest;
using namespace clitest;

namespace {

constexpr int cliTimeoutMs = 480000;

using testsupport::CliResult;

const std::string restartNotice = "restart the controller to run its firmware";

class Cli : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(work.isValid() && state.isValid()); }
    void TearDown() override
    {
        if (sim)
            sim->stop();
    }

    void startSim(QStringList args)
    {
        args += QStringList{"--loader-delay-ms", "50", "--journal", journalPath()};
        sim = std::make_unique<Simulator>(addressForCurrentTest(), state.path(), args);
        ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();
    }

    // One zip archive holding a description and the HEX files of the packages.
    void writeFirmware(const std::vector<Package>& packages) { writeFirmwareZip(work.path(), packages); }

    // The history in the working folder, not the computer's.
    CliResult cli(QStringList args)
    {
        return testsupport::runCli(QStringLiteral(KELVANE_CLI), work.path(),
                                   QStringList{"--history", work.path() + "/history.sqlite"} + args, cliTimeoutMs);
    }
    QString journalPath() const { return state.path() + "/journal.jsonl"; }
    QStringList programArgs(QStringList extra = {}) const
    {
        return QStringList{"program", QString::fromStdString(sim->address())} + extra;
    }
    std::vector<uint8_t> flash(bool c28) const
    {
        return readFile(state.path() + (c28 ? "/c28-flash.bin" : "/m3-flash.bin"));
    }

    QTemporaryDir work;    // the tool's working directory: ./firmware and ./log.txt
    QTemporaryDir state;
    std::unique_ptr<Simulator> sim;
};

TestImage makeImage(int identity, uint32_t start, uint32_t firstByte, size_t bytes, uint32_t seed)
{
    TestImage image;
    image.identity = identity;
    image.start = start;
    image.chunks.push_back({firstByte, randomBytes(bytes, seed)});
    return image;
}

const std::vector<ByteRange> protectedFlash{{0x200000, 0x204000}, {0x27C000, 0x280000}};

// Both cores with every writable sector: 480 blocks each.
TEST_F(Cli, ProgramsFullSizeImagesOfBothCores)
{
    const TestImage c28 = makeImage(0x0101, 0x102000, 0x102000 * 2, 0x78000, 41);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0x78000, 42);
    writeFirmware({{"Full size", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({});
    const auto c28Before = flash(true), m3Before = flash(false);

    const CliResult run = cli(programArgs());
    sim->stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Core 1 ["), std::string::npos);
    EXPECT_NE(run.out.find("Core 2 ["), std::string::npos);
    EXPECT_NE(run.out.find("] 100%\n"), std::string::npos);
    EXPECT_NE(run.out.find("Success.\n"), std::string::npos);
    const std::vector<ByteRange> programmed{{0x204000, 0x27C000}};
    EXPECT_EQ(compareFlash(flash(true), *c28.memory(), programmed), "");
    EXPECT_EQ(compareFlash(flash(false), *arm.memory(), programmed), "");
    EXPECT_EQ(compareUntouched(flash(true), c28Before, protectedFlash), "");
    EXPECT_EQ(compareUntouched(flash(false), m3Before, protectedFlash), "");
    EXPECT_EQ(startAddresses(state.path(), true), std::vector<uint32_t>{0x102000});
    EXPECT_EQ(startAddresses(state.path(), false), std::vector<uint32_t>{0x204001});

    // The run is narrated in ./log.txt in the window's order.
    QFile log(work.path() + "/log.txt");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const std::string text = log.readAll().toStdString();
    size_t at = 0;
    for (const char* line : {">>> Sending loader start request", "Device connected devId=02 modId=01",
                             "Restarting C28 core", ">>> Hex info: id=1 mod=1", "Writing RESETISR",
                             "Starting program at 00102000", "Starting C28 core", ">>> Hex info: id=2 mod=1",
                             "Writing RESETISR", "Starting program at 00204001"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
}

TEST_F(Cli, FaultyLinkEndsInExactFlashOrInAClearFailure)
{
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x1400, 51);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0xC00, 52);
    writeFirmware({{"Small", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({"--corrupt-answers", "0.05", "--late-every", "53", "--late-ms", "5500", "--seed", "9"});
    const CliResult run = cli(programArgs());
    sim->stop();
    if (run.exitCode == 0) {
        EXPECT_EQ(compareFlash(flash(true), *c28.memory(), {{0x13B800 * 2, 0x13C400 * 2}}), "");
        EXPECT_EQ(compareFlash(flash(false), *arm.memory(), {{0x204000, 0x204C00}}), "");
    } else {
        EXPECT_NE(run.err.find("kelvane-cli: Error programming the Core "), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Success.\n"), std::string::npos);
    }
}

TEST_F(Cli, SeveralMatchesNeedAPackageNumber)
{
    const TestImage first = makeImage(0x0102, 0x208000, 0x208000, 0x400, 61);
    const TestImage second = makeImage(0x0102, 0x208000, 0x208000, 0x400, 62);
    writeFirmware({{"First", "first.hex", "", &first, nullptr}, {"Second", "second.hex", "", &second, nullptr}});
    startSim({});

    // Only the loader could tell which fits: the run is not started, and the controller's
    // program keeps running.
    const CliResult ambiguous = cli(programArgs());
    EXPECT_EQ(ambiguous.exitCode, 3);
    EXPECT_NE(ambiguous.err.find("1. First"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("2. Second"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("nothing was sent"), std::string::npos) << ambiguous.err;
    EXPECT_TRUE(loaderRequests(journalPath()).empty());

    const CliResult outOfRange = cli(programArgs({"--package", "3"}));
    EXPECT_NE(outOfRange.exitCode, 0);
    EXPECT_NE(outOfRange.err.find("There is no matching firmware package 3 (2 match)"), std::string::npos)
        << outOfRange.err;
    // A number counts among the packages the loader's identities match, so that run reads them;
    // it chose no image, so it started no core: both stay in their loaders.
    EXPECT_NE(outOfRange.out.find("Core 1 and Core 2 stay in their loaders: " + restartNotice), std::string::npos)
        << outOfRange.out;
    const std::vector<std::string> requests = loaderRequests(journalPath());
    EXPECT_EQ(countOf(requests, "startProgram"), 0u);
    EXPECT_EQ(countOf(requests, "eraseSector"), 0u);
    EXPECT_EQ(exchangesOf(requests, "startC28Core"), 1u) << "only the C28 restart of its switch";

    const CliResult chosen = cli(programArgs({"--package", "2"}));
    sim->stop();
    EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
    EXPECT_EQ(compareFlash(flash(false), *second.memory(), {{0x208000, 0x208800}}), "");
    EXPECT_EQ(startAddresses(state.path(), false), (std::vector<uint32_t>{0x208000}));
    EXPECT_TRUE(startAddresses(state.path(), true).empty());
}

// Two controllers named on the command line (no discovery, so loopback will do): one fails
// throughout its Core 2 erases; the other is programmed exactly all the same, and verify tells
// which holds the package, leaving both running.
TEST_F(Cli, SeveralControllersAtOnceFailAloneAndVerifyTellsWhichHolds)
{
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x1400, 81);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0xC00, 82);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    QTemporaryDir secondState;
    const std::string base = addressForCurrentTest();
    const std::string good = base, bad = base.substr(0, base.rfind('.') + 1) + "254";
    const QStringList common{"--loader-delay-ms", "50"};
    const uint16_t port = Simulator::unprivilegedHttpPort;
    Simulator goodSim(good, state.path(), common, port);
    Simulator badSim(bad, secondState.path(), common + QStringList{"--error-on", "5:9:0"}, port);
    ASSERT_TRUE(goodSim.started() && badSim.started());
    const QStringList targets{QString::fromStdString(good), QString::fromStdString(bad), "--http-port",
                              QString::number(port)};

    const CliResult run = cli(QStringList{"program", "--json"} + targets);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    const QJsonArray controllers = doc["controllers"].toArray();
    ASSERT_EQ(controllers.size(), 2) << run.out;
    const QJsonObject first = controllers[0].toObject(), second = controllers[1].toObject();
    EXPECT_EQ(first["ip"].toString().toStdString(), good);
    EXPECT_EQ(first["result"].toString(), "success");
    EXPECT_EQ(first["package"].toObject()["info"].toString(), "Both");
    EXPECT_EQ(first["log"].toString().toStdString(), "log-" + good + ".txt");
    EXPECT_EQ(second["result"].toString(), "failed");
    EXPECT_EQ(second["failure"].toString(), "Error programming the Core 2, error code -1");
    EXPECT_EQ(second["cause"].toString(), "Core 2: the loader answered ERR_FLASH_ERASE (00204000) to eraseSector 00204000");
    EXPECT_EQ(second["reason"].toString(), "Error programming the Core 2, error code -1: " + second["cause"].toString() +
                                               "; Core 2 stays in its loader: " + QString::fromStdString(restartNotice));
    EXPECT_EQ(second["inLoader"].toArray(), QJsonArray{"Core 2"});
    EXPECT_EQ(first["cause"].toString(), QString());
    EXPECT_FALSE(first.contains("inLoader"));
    EXPECT_EQ(second["core1"].toString(), "success");
    EXPECT_EQ(doc["exitCode"].toInt(), 1);
    EXPECT_NE(run.err.find("kelvane-cli: " + bad + ": Error programming the Core 2, error code -1: Core 2: the loader "
                           "answered ERR_FLASH_ERASE (00204000) to eraseSector 00204000"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(compareFlash(flash(true), *c28.memory(), {{0x13B800 * 2, 0x13C400 * 2}}), "");
    EXPECT_EQ(compareFlash(flash(false), *arm.memory(), {{0x204000, 0x204C00}}), "");

    // Each controller's own lines in its own file; log.txt has both, marked.
    QFile ownLog(work.path() + "/log-" + QString::fromStdString(bad) + ".txt");
    ASSERT_TRUE(ownLog.open(QIODevice::ReadOnly));
    const std::string own = ownLog.readAll().toStdString();
    EXPECT_NE(own.find(" | ERROR : ERR_FLASH_ERASE ("), std::string::npos) << own;
    EXPECT_EQ(own.find(good), std::string::npos);
    QFile sharedLog(work.path() + "/log.txt");
    ASSERT_TRUE(sharedLog.open(QIODevice::ReadOnly));
    const std::string shared = sharedLog.readAll().toStdString();
    EXPECT_NE(shared.find(" | [" + bad + "] ERROR : ERR_FLASH_ERASE ("), std::string::npos);
    EXPECT_NE(shared.find(" | [" + good + "] Starting program at 00204001\n"), std::string::npos);

    const CliResult verify = cli(QStringList{"verify", "--json"} + targets);
    EXPECT_EQ(verify.exitCode, 4) << verify.err;
    const QJsonArray checked = QJsonDocument::fromJson(QByteArray::fromStdString(verify.out)).object()["controllers"].toArray();
    ASSERT_EQ(checked.size(), 2) << verify.out;
    EXPECT_EQ(checked[0].toObject()["result"].toString(), "holds");
    EXPECT_EQ(checked[1].toObject()["result"].toString(), "differs");
    // Core 1 of the failing controller holds its image; on Core 2 the failed erase of the
    // reset-vector sector stopped the run before anything of the image was written.
    for (const QJsonValue& range : checked[1].toObject()["ranges"].toArray()) {
        const QJsonObject r = range.toObject();
        EXPECT_EQ(r["holds"].toBool(), r["core"].toString() == "Core 1") << r["first"].toString().toStdString();
        if (r["core"].toString() == "Core 2") {
            EXPECT_EQ(r["differingBlocks"].toArray(), (QJsonArray{"00204000", "00204400", "00204800"}));
        }
    }
    // The good one started at its program's address once more; on the other, Core 1 holds its
    // image and runs it, Core 2 does not and waits in its loader for a restart.
    EXPECT_EQ(readState(state.path())["mode"].toString(), "application");
    EXPECT_EQ(checked[1].toObject()["inLoader"].toArray(), QJsonArray{"Core 2"});
    EXPECT_EQ(readState(secondState.path())["mode"].toString(), "loader");
    goodSim.stop();
    badSim.stop();
    EXPECT_EQ(startAddresses(state.path(), false), (std::vector<uint32_t>{0x204001, 0x204001}));
    EXPECT_TRUE(startAddresses(secondState.path(), false).empty());
    EXPECT_EQ(startAddresses(secondState.path(), true), (std::vector<uint32_t>{0x13B900, 0x13B900}));
}

// kelvane-cli running in the background, for what happens while it runs.
class RunningCli {
public:
    // `home`, when given, is the process's HOME and cache folder: another user, as far as the tool
    // can tell.
    RunningCli(const QString& workDir, const QStringList& args, const QString& home = {})
    {
        process.setWorkingDirectory(workDir);
        if (!home.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("HOME", home);
            environment.insert("XDG_CACHE_HOME", home + "/.cache");
            process.setProcessEnvironment(environment);
        }
        // The history in the working folder, not the computer's.
        process.start(QStringLiteral(KELVANE_CLI), QStringList{"--history", workDir + "/history.sqlite"} + args);
        process.waitForStarted();
    }
    ~RunningCli()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
#ifndef _WIN32
    void signal(int number) { ::kill(static_cast<pid_t>(process.processId()), number); }
#endif
    // Exit code, -1 when it did not end within timeoutMs or died of a signal.
    CliResult finish(int timeoutMs)
    {
        process.waitForFinished(timeoutMs);
        return testsupport::cliResult(process);
    }
    QProcess process;
};

std::string readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Waits until the file holds the text after the first occurrence of `after`.
bool waitForText(const QString& path, const std::string& text, const std::string& after = {}, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const std::string content = readText(path);
        const size_t from = after.empty() ? 0 : content.find(after);
        if (from != std::string::npos && content.find(text, from) != std::string::npos)
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Standard error's lines as JSON objects; a line that is not one fails the test.
std::vector<QJsonObject> jsonLines(const std::string& text)
{
    std::vector<QJsonObject> objects;
    for (const QByteArray& line : QByteArray::fromStdString(text).split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject()) << "not a JSON object: " << line.toStdString();
        objects.push_back(doc.object());
    }
    return objects;
}

// The stage events of JSON Lines and the progress events between them: every line an event of
// `ip`, a stage's bar rising by whole percents, never the same twice. Per stage with a bar: its
// progress events and its last percent.
std::map<std::string, std::pair<int, int>> checkEvents(const std::string& err, const std::string& ip,
                                                       std::vector<std::string>& stages)
{
    std::map<std::string, std::pair<int, int>> bars;
    std::string stage;
    int last = -1;
    for (const QJsonObject& event : jsonLines(err)) {
        EXPECT_EQ(event.keys(), (QStringList{"controller", "core", "event", "percent", "stage"}));
        EXPECT_EQ(event["controller"].toString().toStdString(), ip);
        const bool core = event["stage"] == "Core 1" || event["stage"] == "Core 2";
        EXPECT_EQ(event["core"], core ? event["stage"] : QJsonValue(QJsonValue::Null)) << event["stage"].toString().toStdString();
        if (event["event"].toString() == "stage") {
            stage = event["stage"].toString().toStdString();
            stages.push_back(stage);
            EXPECT_TRUE(event["percent"].isNull()) << stage << ": no bar before its first step";
            last = -1;
            continue;
        }
        EXPECT_EQ(event["event"].toString(), "progress");
        EXPECT_EQ(event["stage"].toString().toStdString(), stage) << "progress belongs to the stage announced";
        EXPECT_TRUE(event["percent"].isDouble());
        const int percent = event["percent"].toInt();
        EXPECT_GT(percent, last) << stage << ": one event per whole percent, never twice";
        EXPECT_LE(percent, 100);
        last = percent;
        bars[stage] = {bars[stage].first + 1, percent};
    }
    return bars;
}

// With --json, standard error carries the progress as JSON Lines and nothing else: an event per
// stage in the run's order, and per core one per whole percent, rising to 100.
TEST_F(Cli, JsonProgressIsOneEventPerStageAndPercent)
{
    // 128 blocks per core: a block is less than one percent.
    const TestImage c28 = makeImage(0x0101, 0x102000, 0x102000 * 2, 0x20000, 131);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0x20000, 132);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({});

    const CliResult run = cli(programArgs({"--json"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    EXPECT_EQ(doc["version"].toString(), KELVANE_EXPECTED_VERSION) << run.out;
    EXPECT_EQ(doc["command"].toString(), "program");
    EXPECT_EQ(doc["exitCode"].toInt(-1), 0);
    EXPECT_EQ(doc["controllers"].toArray().first().toObject()["result"].toString(), "success") << run.out;

    std::vector<std::string> stages;
    std::map<std::string, std::pair<int, int>> bars = checkEvents(run.err, sim->address(), stages);
    EXPECT_EQ(stages, (std::vector<std::string>{"start", "loader switch", "identities", "Core 1", "Core 2", "done"}));
    for (const char* core : {"Core 1", "Core 2"}) {
        EXPECT_EQ(bars[core].second, 100) << core;
        EXPECT_GT(bars[core].first, 50) << core << ": steps of a whole percent, not of a tenth";
    }
    EXPECT_EQ(bars.size(), 3u) << "a bar in the start and in each core's stage";

    // verify's checks have no bar; its events are as program's.
    const CliResult verify = cli(QStringList{"verify", QString::fromStdString(sim->address()), "--json"});
    sim->stop();
    EXPECT_EQ(verify.exitCode, 0) << verify.err << verify.out;
    std::vector<std::string> verifyStages;
    bars = checkEvents(verify.err, sim->address(), verifyStages);
    EXPECT_EQ(verifyStages,
              (std::vector<std::string>{"start", "loader switch", "identities", "reading CRCs", "leaving the loader"}));
    EXPECT_EQ(bars.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(verify.out)).object()["version"].toString(),
              KELVANE_EXPECTED_VERSION);
}

// --quiet: a run that succeeds leaves standard error empty and draws no progress; the summary or
// the JSON document still comes, and log.txt has every line.
struct QuietCase {
    const char* name;
    QStringList options;
    bool json;
};
void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class CliQuiet : public Cli, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(CliQuiet, ShowsOnlyTheResult)
{
    const QuietCase& c = GetParam();
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0xC00, 141);
    writeFirmware({{"Core 2 only", "arm.hex", "", &arm, nullptr}});
    startSim({});
    const CliResult run = cli(programArgs(c.options));
    sim->stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (c.json) {
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        EXPECT_EQ(doc["controllers"].toArray().first().toObject()["result"].toString(), "success") << run.out;
        EXPECT_EQ(doc["version"].toString(), KELVANE_EXPECTED_VERSION);
    } else {
        EXPECT_NE(run.out.find("Success.\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Core 2 ["), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Log start"), std::string::npos) << run.out;
    }
    EXPECT_EQ(compareFlash(flash(false), *arm.memory(), {{0x204000, 0x204C00}}), "");
    EXPECT_NE(readText(work.path() + "/log.txt").find("Starting program at 00204001"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliQuiet,
                         ::testing::Values(QuietCase{"Summary", {"--quiet"}, false},
                                           QuietCase{"JsonDocument", {"--json", "--quiet"}, true}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// Small images with reset vectors of their own, sent slowly (every answer 4 ms late), so that a
// run is long enough to interrupt.
TestImage withResetVector(TestImage image, uint32_t vectorByte, uint32_t seed)
{
    image.chunks.push_back({vectorByte, randomBytes(16, seed)});
    return image;
}
const TestImage slowC28 = withResetVector(makeImage(0x0101, 0x13A000, 0x13A000 * 2, 0x3000, 91), 0x13BFF0 * 2, 93);
const TestImage slowArm = withResetVector(makeImage(0x0102, 0x204401, 0x204400, 0x3000, 92), 0x204000, 94);
const std::vector<ByteRange> slowC28Range{{0x13A000 * 2, 0x13A000 * 2 + 0x3000}, {0x13BFF0 * 2, 0x13BFF0 * 2 + 16}};
const std::vector<ByteRange> slowArmRange{{0x204000, 0x204010}, {0x204400, 0x207400}};

// Windows delivers Ctrl-C through the console, which a test cannot aim at one child process.
#ifndef _WIN32
struct StopCase {
    const char* name;
    const char* waitFor;   // the log line after which the signal comes
    const char* after;     // ... found after this one
    int signal;
    int requests;          // 2: the second ends the process at once
    bool json;
    enum Reached { BeforeErase, InCore1, InCore2 } reached;
    QStringList simArgs = {};
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class CliStop : public Cli, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStop, StopsAtASafePointWithTheSummaryAndNoBootableHalfImage)
{
    const StopCase& c = GetParam();
    writeFirmware({{"Slow", "arm.hex", "c28.hex", &slowArm, &slowC28}});
    startSim(QStringList{"--delay-ms", "4"} + c.simArgs);
    const auto c28Before = flash(true), m3Before = flash(false);
    const QString logPath = work.path() + "/log.txt";

    RunningCli running(work.path(), programArgs(c.json ? QStringList{"--json"} : QStringList{}));
    ASSERT_TRUE(waitForText(logPath, c.waitFor, c.after)) << readText(logPath);
    for (int i = 0; i < c.requests; ++i) {
        running.signal(c.signal);
        // A second request means something only once the first was taken: signals of one kind
        // that meet before their handler runs count once.
        if (i + 1 < c.requests) {
            ASSERT_TRUE(waitForText(logPath, "Programming stopped on request (", c.waitFor, 30000)) << readText(logPath);
        }
    }
    if (c.requests == 2) {
        // Within the worn sector's erase, which takes a second or more.
        EXPECT_TRUE(waitForText(logPath, "Ended at once on a second request", c.waitFor, 1000))
            << "a second request ends at once\n" << readText(logPath);
    }
    const CliResult run = running.finish(cliTimeoutMs);
    sim->stop();
    EXPECT_EQ(run.exitCode, 128 + c.signal) << run.err;

    const std::string log = readText(logPath);
    ASSERT_FALSE(log.empty());
    // Every line feed is followed by the next line's time stamp: after the last one, nothing else.
    const std::string lastLine = log.substr(log.rfind('\n') + 1);
    EXPECT_TRUE(QRegularExpression("^[-0-9T:.]* \\| $").match(QString::fromStdString(lastLine)).hasMatch())
        << "log.txt ends in half a line: " << lastLine;
    const std::string request = c.signal == SIGINT ? "Ctrl-C" : "SIGTERM";
    EXPECT_NE(log.find("Programming stopped on request (" + request + ")"), std::string::npos) << log;
    EXPECT_NE(run.err.find("Programming stopped on request (" + request + ")"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Success."), std::string::npos);
    if (c.requests == 2) {
        EXPECT_NE(log.find("Ended at once on a second request\n"), std::string::npos);
    } else if (c.json) {
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        const QJsonObject controller = doc["controllers"].toArray()[0].toObject();
        EXPECT_EQ(controller["result"].toString(), "stopped") << run.out;
        EXPECT_EQ(controller["reason"].toString(), "Programming stopped on request");
        EXPECT_EQ(doc["exitCode"].toInt(), 128 + c.signal);
    } else {
        EXPECT_NE(run.out.find("stopped"), std::string::npos) << "summary:\n" << run.out;
    }

    // What the flash holds, as the cores would boot from it: never a new image under an old
    // vector, never a vector over a half-written image.
    const auto c28After = flash(true), m3After = flash(false);
    switch (c.reached) {
    case StopCase::BeforeErase:
        EXPECT_TRUE(c28After == c28Before) << "Core 1 flash changed";
        EXPECT_TRUE(m3After == m3Before) << "Core 2 flash changed";
        // No core is started at an address no verified image gave: it waits in its loader.
        EXPECT_EQ(readState(state.path())["mode"].toString(), "loader");
        break;
    case StopCase::InCore1:
        EXPECT_FALSE(resetVectorValid(c28After, true));
        EXPECT_TRUE(m3After == m3Before) << "Core 2 flash changed";
        break;
    case StopCase::InCore2:
        EXPECT_EQ(compareFlash(c28After, *slowC28.memory(), slowC28Range), "");
        EXPECT_TRUE(resetVectorValid(c28After, true));
        EXPECT_FALSE(resetVectorValid(m3After, false));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliStop,
    ::testing::Values(
        StopCase{"CtrlCDuringLoaderSwitch", ">>> Sending loader start request", "", SIGINT, 1, false, StopCase::BeforeErase},
        StopCase{"CtrlCInCore1", "Erasing 0013a000", "", SIGINT, 1, false, StopCase::InCore1},
        StopCase{"CtrlCInCore2Json", "Erasing 00204000", "Starting C28 core", SIGINT, 1, true, StopCase::InCore2},
        StopCase{"SigtermInCore1", "Erasing 0013a000", "", SIGTERM, 1, false, StopCase::InCore1},
        // A worn first sector keeps the run in its erase (1 to 4 s) while both requests come.
        StopCase{"SecondCtrlCEndsAtOnce", "Erasing 0013a000", "", SIGINT, 2, false, StopCase::InCore1,
                 {"--timing", "realistic", "--worn-sector", "0x13A000"}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });
#endif

// Named twice, a controller is programmed once; a second process for the same controller
// refuses at once, naming the first, and sends it nothing.
TEST_F(Cli, OneRunPerControllerAtATime)
{
    writeFirmware({{"Slow", "arm.hex", "c28.hex", &slowArm, &slowC28}});
    startSim({"--delay-ms", "4", "--strict-flash"});
    const QString logPath = work.path() + "/log.txt";
    const QString ip = QString::fromStdString(sim->address());

    RunningCli first(work.path(), {"program", ip, ip, ip});
    ASSERT_TRUE(waitForText(logPath, "Erasing 0013a000")) << readText(logPath);

    // The second run as another user would start it: its own working folder, HOME and cache
    // (a lock in the user's cache once let it program the same controller at the same time).
    QTemporaryDir otherWork, otherHome;
    QDir(otherWork.path()).mkpath("firmware");
    QFile::copy(work.path() + "/firmware/firmware.zip", otherWork.path() + "/firmware/firmware.zip");
    for (const QString& home : {QString(), otherHome.path()}) {
        SCOPED_TRACE(home.isEmpty() ? "same HOME" : "another HOME");
        QElapsedTimer timer;
        timer.start();
        RunningCli second(otherWork.path(), {"program", ip}, home);
        const CliResult refused = second.finish(cliTimeoutMs);
        EXPECT_LT(timer.elapsed(), 5000) << "refused at once";
        EXPECT_EQ(refused.exitCode, 1);
        const std::string holder = "is already being programmed on this computer by process " +
                                   std::to_string(first.process.processId()) + " (kelvane-cli), since ";
        EXPECT_NE(refused.err.find(holder), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("(one run per controller for all users of this computer)"), std::string::npos)
            << refused.err;
    }

    const CliResult run = first.finish(cliTimeoutMs);
    sim->stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string repeated = ip.toStdString() + " is named more than once; it is taken once\n";
    EXPECT_NE(run.err.find(repeated), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(repeated), run.err.rfind(repeated)) << "said once";
    EXPECT_NE(run.out.find("Success.\n"), std::string::npos);
    const QJsonObject device = readState(state.path());
    EXPECT_EQ(device["counters"].toObject()["reprogrammedPieces"].toDouble(), 0);
    // One loader switch in all: neither the duplicate nor the second process reached the device.
    EXPECT_EQ(device["counters"].toObject()["httpRequests"].toDouble(), 1);
    EXPECT_EQ(device["counters"].toObject()["loaderStarts"].toDouble(), 1);
    EXPECT_EQ(compareFlash(flash(true), *slowC28.memory(), slowC28Range), "");
    EXPECT_EQ(compareFlash(flash(false), *slowArm.memory(), slowArmRange), "");
}

// Text a device sends reaches the terminal and log.txt with its control characters escaped, so
// it can neither retitle nor clear the operator's terminal.
TEST_F(Cli, DeviceTextIsShownEscaped)
{
    writeFirmware({{"Slow", "arm.hex", "c28.hex", &slowArm, &slowC28}});
    startSim({"--m3-description", "\x1b]0;owned\x07\x1b[2J M3", "--c28-description", "C28\r\xC2\x9B" "2J"});
    const CliResult run = cli(programArgs());
    sim->stop();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string log = readText(work.path() + "/log.txt");
    EXPECT_NE(log.find("(\\x1b]0;owned\\x07\\x1b[2J M3)"), std::string::npos) << log;
    EXPECT_NE(log.find("<C28\\x0d\\u009b2J>"), std::string::npos) << log;
    for (const std::string* text : {&log, &run.err, &run.out}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find("\xC2\x9B"), std::string::npos) << *text;
    }
}

// Addresses that cannot name one controller are usage errors, refused before anything is sent
// (the ones that could broadcast are tried inside a private network namespace: see
// refused-targets-netns-test.sh).
TEST_F(Cli, AddressesThatNameNoSingleControllerAreUsageErrors)
{
    writeFirmware({{"Slow", "arm.hex", "c28.hex", &slowArm, &slowC28}});
    const std::vector<std::pair<QString, std::string>> refused{
        {"300.1.2.3", "not an IP address"}, {"controller.local", "not an IP address"},
        {"::1", "not an IPv4 address"}, {"", "not an IP address"}};
    for (const auto& [address, reason] : refused) {
        for (const QString command : {"program", "verify"}) {
            const CliResult run = cli({command, address});
            EXPECT_EQ(run.exitCode, 2) << address.toStdString();
            EXPECT_NE(run.err.find("kelvane-cli " + command.toStdString() + ": " + address.toStdString() + ": " + reason +
                                   "; name each controller by its own unicast IPv4 address\nusage: "),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(readText(work.path() + "/log.txt").find("programming mode"), std::string::npos);
        }
    }
}

// A catalogue without a package that could be programmed stops program and verify before they
// send anything: the controller's program keeps running.
TEST_F(Cli, NothingProgrammableSendsNothing)
{
    writeFirmware({{"Descriptions only", "", "", nullptr, nullptr}});
    startSim({});
    for (const QString command : {"program", "verify"}) {
        const CliResult run = cli({command, QString::fromStdString(sim->address()), "--json"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("Cannot find the firmware for this device: no package of the firmware catalogue can be "
                               "programmed"),
                  std::string::npos)
            << run.err;
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        EXPECT_EQ(doc["exitCode"].toInt(), 1) << run.out;
        EXPECT_TRUE(doc["controllers"].toArray().isEmpty()) << run.out;
    }
    sim->stop();
    QFile journal(journalPath());
    EXPECT_TRUE(!journal.exists() || (journal.open(QIODevice::ReadOnly) && journal.readAll().trimmed().isEmpty()))
        << "the simulator was sent something";
}

struct Failure {
    const char* name;
    bool writeFirmware;
    int identity;            // of the package's image
    QStringList simArgs;
    bool badAddress;
    const char* reason;
    const char* cause;       // in the JSON's cause, the reason and on the terminal
    int erases;              // eraseSector requests the simulator got per run; -1: not counted
    size_t c28Starts;        // startC28Core requests: only the C28 restart of a loader switch
    std::string armText = {};   // the Core 2 file as written, when not the image's own text
    size_t startRequests = 0;   // per run: only a start the loader refused
};
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class CliFailures : public Cli, public ::testing::WithParamInterface<Failure> {};

TEST_P(CliFailures, NameTheirCauseAndStartNoCore)
{
    const Failure& f = GetParam();
    const TestImage arm = makeImage(f.identity, 0x208000, 0x208000, 0x100, 71);
    if (f.writeFirmware)
        writeFirmware({{"Only", "arm.hex", "", &arm, nullptr, f.armText}});
    startSim(f.simArgs);
    const CliResult run = cli(f.badAddress ? QStringList{"program", "300.1.2.3"} : programArgs());
    const CliResult json = cli((f.badAddress ? QStringList{"program", "300.1.2.3"} : programArgs()) + QStringList{"--json"});
    sim->stop();
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find(std::string("kelvane-cli: ") + f.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(f.cause), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Success."), std::string::npos);
    if (!f.badAddress) {
        const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
        const QJsonObject controller = doc["controllers"].toArray().first().toObject();
        const std::string cause = (controller.isEmpty() ? doc : controller)["cause"].toString().toStdString();
        EXPECT_NE(cause.find(f.cause), std::string::npos) << json.out;
        if (!controller.isEmpty()) {
            EXPECT_EQ(controller["failure"].toString().toStdString(), f.reason);
            EXPECT_NE(controller["reason"].toString().toStdString().find(f.cause), std::string::npos) << json.out;
        }
    }
    // Both runs together: no core was started at any address (a refused start is the only start
    // request), nothing but the failing step erased.
    const std::vector<std::string> requests = loaderRequests(journalPath());
    EXPECT_EQ(countOf(requests, "startProgram"), 2 * f.startRequests);
    if (f.erases >= 0) {
        EXPECT_EQ(countOf(requests, "eraseSector"), 2 * size_t(f.erases));
    }
    EXPECT_EQ(exchangesOf(requests, "startC28Core"), 2 * f.c28Starts);
}

// A HEX file whose only data record is empty: it carries no data.
const std::string emptyRecordOnly = hextest::record(6, 0, {2, 1}) + "\r\n" + hextest::record(4, 0, {0x00, 0x20}) +
                                    "\r\n" + hextest::record(0, 0x4000, {}) + "\r\n" +
                                    hextest::record(5, 0, {0x00, 0x20, 0x40, 0x01}) + "\r\n" + hextest::eofRecord +
                                    "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cli, CliFailures,
    ::testing::Values(Failure{"NoFirmware", false, 0x0102, {}, false, "Cannot parse firmware files",
                              "./firmware: the firmware folder does not exist in ", 0, 0},
                      Failure{"LoaderNeverStarts", true, 0x0102, {"--no-loader"}, false,
                              "Cannot switch the device to programming mode",
                              "no loader answered at ", 0, 0},
                      Failure{"NoMatchingFirmware", true, 0x0909, {}, false, "Cannot find the firmware for this device",
                              "none of the 1 firmware packages fits the identities the loaders reported "
                              "(Core 1: id=1 mod=1; Core 2: id=2 mod=1)",
                              0, 1},
                      Failure{"EraseError", true, 0x0102, {"--error-on", "5:9:0"}, false,
                              "Error programming the Core 2, error code -1",
                              "Core 2: the loader answered ERR_FLASH_ERASE (00204000) to eraseSector 00204000", -1, 1},
                      Failure{"StartRefused", true, 0x0102, {"--error-on", "3:16:0"}, false,
                              "Error programming the Core 2, error code -1",
                              "Core 2: the loader answered ERR_INVALID_START_ADDRESS (00208000) to startProgram 00208000",
                              -1, 1, {}, 1},
                      Failure{"OnlyAnEmptyRecord", true, 0x0102, {}, false, "Error programming the Core 2, error code -1",
                              "Core 2: Nothing to write: the image holds no data in flash or RAM", 0, 1,
                              emptyRecordOnly}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// Image data in a protected range is left as it is, the run says how much, and verify compares
// only what a run writes.
TEST_F(Cli, ProtectedRangeDataIsNamedAndVerifyAgrees)
{
    const TestImage arm = makeImage(0x0102, 0x204001, 0x203C00, 0xC00, 91);
    writeFirmware({{"Reaches into protection", "arm.hex", "", &arm, nullptr}});
    startSim({});
    const auto before = flash(false);

    const CliResult run = cli(programArgs({"--json"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const QJsonObject programmed =
        QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object()["controllers"].toArray().first().toObject();
    EXPECT_EQ(programmed["result"].toString(), "success");
    EXPECT_EQ(programmed["notes"].toArray(), QJsonArray{"Core 2: 1024 bytes in protected ranges were not written"});
    EXPECT_NE(programmed["reason"].toString().indexOf("1024 bytes in protected ranges were not written"), -1);
    // Core 1 was never part of the package: its loader still waits.
    EXPECT_EQ(programmed["inLoader"].toArray(), QJsonArray{"Core 1"});

    const CliResult verify = cli(QStringList{"verify", QString::fromStdString(sim->address()), "--json"});
    sim->stop();
    EXPECT_EQ(verify.exitCode, 0) << verify.err << verify.out;
    const QJsonObject checked =
        QJsonDocument::fromJson(QByteArray::fromStdString(verify.out)).object()["controllers"].toArray().first().toObject();
    EXPECT_EQ(checked["result"].toString(), "holds");
    const QJsonArray ranges = checked["ranges"].toArray();
    ASSERT_EQ(ranges.size(), 1);
    EXPECT_EQ(ranges[0].toObject()["first"].toString(), "00204000");
    EXPECT_EQ(checked["notes"].toArray(),
              QJsonArray{"Core 2: 1024 bytes in protected ranges were not checked (never written)"});

    EXPECT_EQ(compareUntouched(flash(false), before, {{0x200000, 0x204000}}), "");
    EXPECT_EQ(compareFlash(flash(false), *arm.memory(), {{0x204000, 0x204800}}), "");
    const std::vector<std::string> requests = loaderRequests(journalPath());
    EXPECT_EQ(countOf(requests, "eraseSector 00200000"), 0u);
    EXPECT_EQ(startAddresses(state.path(), false), (std::vector<uint32_t>{0x204001, 0x204001}));
}

// Late CRC answers: one repeated read's first answer comes while a later block is read. The
// contradiction is read again where answers are in doubt, so a controller that holds the package
// is never reported as differing.
TEST_F(Cli, VerifyWithLateAnswersSaysAllHold)
{
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x2000, 105);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0x2000, 106);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({});
    ASSERT_EQ(cli(programArgs()).exitCode, 0);
    sim->stop();
    startSim({"--jitter-answers", "0.1", "--jitter-ms", "2:6"});
    const CliResult verify = cli(QStringList{"verify", QString::fromStdString(sim->address()), "--json"});
    sim->stop();
    EXPECT_EQ(verify.exitCode, 0) << verify.err << verify.out;
    const QJsonObject checked =
        QJsonDocument::fromJson(QByteArray::fromStdString(verify.out)).object()["controllers"].toArray().first().toObject();
    EXPECT_EQ(checked["result"].toString(), "holds") << verify.out;
}

// verify starts a core only when its flash holds the package; the other waits in its loader.
TEST_F(Cli, VerifyOfADifferingPackageStartsNoCore)
{
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x800, 101);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0x800, 102);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({});
    ASSERT_EQ(cli(programArgs()).exitCode, 0);
    const TestImage other = makeImage(0x0102, 0x204001, 0x204000, 0x800, 103);
    QFile::remove(work.path() + "/firmware/firmware.zip");
    writeFirmware({{"Both, another build", "arm.hex", "c28.hex", &other, &c28}});

    const CliResult verify = cli(QStringList{"verify", QString::fromStdString(sim->address()), "--json"});
    sim->stop();
    EXPECT_EQ(verify.exitCode, 4) << verify.err;
    const QJsonObject checked =
        QJsonDocument::fromJson(QByteArray::fromStdString(verify.out)).object()["controllers"].toArray().first().toObject();
    EXPECT_EQ(checked["result"].toString(), "differs");
    EXPECT_EQ(checked["inLoader"].toArray(), QJsonArray{"Core 2"});
    EXPECT_EQ(checked["notice"].toString().toStdString(), "Core 2 stays in its loader: " + restartNotice);
    // The run's start of each core, then verify's of Core 1 only.
    EXPECT_EQ(startAddresses(state.path(), true), (std::vector<uint32_t>{0x13B900, 0x13B900}));
    EXPECT_EQ(startAddresses(state.path(), false), (std::vector<uint32_t>{0x204001}));
    EXPECT_EQ(readState(state.path())["mode"].toString(), "loader");
}

// A re-run with --changed-only leaves a controller that holds the package untouched: no erase, no
// program, both cores started; the first run over the factory flash writes the sectors it needs.
TEST_F(Cli, ChangedOnlyReRunLeavesAHoldingControllerUntouched)
{
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x1400, 111);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0xC00, 112);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    startSim({"--strict-flash"});

    const CliResult first = cli(programArgs({"--changed-only", "--json"}));
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const QJsonObject sectors = QJsonDocument::fromJson(QByteArray::fromStdString(first.out))
                                    .object()["controllers"].toArray().first().toObject()["sectors"].toObject();
    // The factory application differs from the image in every sector the image needs.
    EXPECT_EQ(sectors["core1"].toObject(), (QJsonObject{{"skipped", 0}, {"written", 2}, {"verified", 2}})) << first.out;
    EXPECT_EQ(sectors["core2"].toObject(), (QJsonObject{{"skipped", 0}, {"written", 1}, {"verified", 1}})) << first.out;
    const size_t writesBefore = loaderRequests(journalPath()).size();

    const CliResult again = cli(programArgs({"--changed-only"}));
    sim->stop();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("  Core 1 sectors: 2 skipped, 0 written, 0 verified\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("  Core 2 sectors: 1 skipped, 0 written, 0 verified\n"), std::string::npos) << again.out;
    const std::vector<std::string> requests = loaderRequests(journalPath());
    const std::vector<std::string> rerun(requests.begin() + long(writesBefore), requests.end());
    for (const char* command : {"initFlash", "eraseSector", "programFlash", "writeRam", "finishFlash"})
        EXPECT_EQ(countOf(rerun, command), 0u) << command;
    EXPECT_GT(countOf(rerun, "getCrc"), 0u);
    EXPECT_EQ(compareFlash(flash(true), *c28.memory(), {{0x13B800 * 2, 0x13C400 * 2}}), "");
    EXPECT_EQ(compareFlash(flash(false), *arm.memory(), {{0x204000, 0x204C00}}), "");
    EXPECT_EQ(startAddresses(state.path(), true), (std::vector<uint32_t>{0x13B900, 0x13B900}));
    EXPECT_EQ(startAddresses(state.path(), false), (std::vector<uint32_t>{0x204001, 0x204001}));
    QFile log(work.path() + "/log.txt");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const std::string text = log.readAll().toStdString();
    EXPECT_NE(text.find("Core 1 already holds the image: 2 sectors checked, nothing erased or written\n"),
              std::string::npos);
    EXPECT_NE(text.find("Core 2 already holds the image: 1 sectors checked, nothing erased or written\n"),
              std::string::npos);
}

// Staged rollouts over three controllers named on the command line, one of which fails every
// Core 2 erase: a failed canary or --max-failures holds the others back, untouched.
struct RolloutCase {
    const char* name;
    QStringList options;
    int badPlace;                    // where the failing controller is named
    std::vector<const char*> results;   // per controller, in the order named
    const char* heldBackReason;      // in the reason of those not started
};
void PrintTo(const RolloutCase& c, std::ostream* out) { *out << c.name; }

class CliRollout : public Cli, public ::testing::WithParamInterface<RolloutCase> {};

TEST_P(CliRollout, HoldsBackTheRestAsAsked)
{
    const RolloutCase& c = GetParam();
    const TestImage c28 = makeImage(0x0101, 0x13B900, 0x13B900 * 2, 0x400, 121);
    const TestImage arm = makeImage(0x0102, 0x204001, 0x204000, 0x400, 122);
    writeFirmware({{"Both", "arm.hex", "c28.hex", &arm, &c28}});
    const std::string base = addressForCurrentTest();
    const std::string prefix = base.substr(0, base.rfind('.') + 1);
    const uint16_t port = Simulator::unprivilegedHttpPort;
    std::vector<std::unique_ptr<QTemporaryDir>> states;
    std::vector<std::unique_ptr<Simulator>> sims;
    QStringList args{"program", "--json", "--http-port", QString::number(port)};
    for (int i = 0; i < 3; ++i) {
        states.push_back(std::make_unique<QTemporaryDir>());
        QStringList simArgs{"--loader-delay-ms", "50"};
        // The good ones answer a little late, so that the failing one fails while they still run.
        simArgs += i == c.badPlace ? QStringList{"--error-on", "5:9:0"} : QStringList{"--delay-ms", "2"};
        const std::string ip = i == 0 ? base : prefix + std::to_string(254 - i);
        sims.push_back(std::make_unique<Simulator>(ip, states.back()->path(), simArgs, port));
        ASSERT_TRUE(sims.back()->started());
        args << QString::fromStdString(ip);
    }
    const CliResult run = cli(args + c.options);
    for (auto& s : sims)
        s->stop();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
    const QJsonArray controllers = doc["controllers"].toArray();
    ASSERT_EQ(controllers.size(), 3) << run.out;
    int heldBack = 0;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject controller = controllers[i].toObject();
        EXPECT_EQ(controller["result"].toString().toStdString(), c.results[size_t(i)])
            << i << ": " << controller["reason"].toString().toStdString();
        const long requests = long(readState(states[size_t(i)]->path())["counters"].toObject()["loaderRequests"].toDouble());
        if (std::string(c.results[size_t(i)]) == "not started") {
            ++heldBack;
            EXPECT_NE(controller["reason"].toString().toStdString().find(c.heldBackReason), std::string::npos)
                << controller["reason"].toString().toStdString();
            EXPECT_EQ(requests, 0) << "a controller held back is never touched";
        }
    }
    EXPECT_EQ(doc["exitCode"].toInt(), 1);
    EXPECT_EQ(doc["rollout"].toObject()["failed"].toInt(), 1);
    EXPECT_EQ(doc["rollout"].toObject()["notStarted"].toInt(), heldBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRollout,
    ::testing::Values(
        RolloutCase{"CanaryFailureStopsTheRest", {"--canary", "1"}, 0, {"failed", "not started", "not started"},
                    "not started: canary "},
        RolloutCase{"CanariesThatSucceedLetTheRestRun", {"--canary", "1"}, 1, {"success", "failed", "success"}, ""},
        RolloutCase{"MaxFailuresStopsNewStarts", {"--max-failures", "1", "--jobs", "1"}, 0,
                    {"failed", "not started", "not started"}, "controller(s) failed (--max-failures 1)"},
        RolloutCase{"RunningOnesFinish", {"--max-failures", "1", "--jobs", "2"}, 0, {"failed", "success", "not started"},
                    "(--max-failures 1)"}),
    [](const ::testing::TestParamInfo<RolloutCase>& info) { return std::string(info.param.name); });

TEST_F(Cli, RolloutOptionsAreUsageErrorsOutsideProgram)
{
    for (const QStringList& args : {QStringList{"verify", "127.0.0.1", "--canary", "1"},
                                    QStringList{"verify", "127.0.0.1", "--changed-only"},
                                    QStringList{"program", "127.0.0.1", "--canary", "0"},
                                    QStringList{"program", "127.0.0.1", "--max-failures", "x"}}) {
        const CliResult run = cli(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString() << "\n" << run.err;
    }
}

}  // namespace
