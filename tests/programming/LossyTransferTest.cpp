// Transfers over a lossy loader link against kelvane-devsim with strict flash rules (a second
// program of a location within one erase is refused) and, as real loaders do, a loader that
// keeps state (a request that does not fit it is refused): a run ends in exact flash or in a
// clear failure, never programs a location twice, and a lossless run sends exactly today's
// datagrams.
#include "tests/programming/SimHarness.h"

#include "loader/LoaderLink.h"
#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "programming/QLoaderInit.h"
#include "programming/QLoaderThread.h"
#include "programming/Progress.h"
#include "programming/RunBound.h"
#include "tests/support/LoaderTimeout.h"
#include "tests/support/LogCapture.h"
#include "wire/WireContract.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>

using namespace simtest;

namespace {

// Some blocks of each core; the C28 ones around its reset-vector block, which spans two sectors.
TestImage coreImage(bool c28, uint32_t seed)
{
    TestImage image;
    if (c28) {
        image.identity = c28Identity;
        image.start = 0x13B900;
        image.chunks.push_back({0x13B900 * 2, randomBytes((0x13C300 - 0x13B900) * 2, seed)});
    } else {
        image.identity = m3Identity;
        image.start = 0x204101;
        image.chunks.push_back({0x204000, randomBytes(0x800, seed)});
        image.chunks.push_back({0x206000, randomBytes(0x300, seed + 1)});
    }
    return image;
}

std::vector<ByteRange> programmedRange(bool c28)
{
    if (c28)
        return {{0x13B800 * 2, 0x13C400 * 2}};
    return {{0x204000, 0x206400}};
}

std::string coreName(bool c28) { return c28 ? "C28" : "M3"; }

long counter(const QString& stateDir, const char* name)
{
    return long(readState(stateDir)["counters"].toObject()[name].toDouble());
}

// The loader port's datagrams in journal order: direction and bytes.
std::vector<std::string> loaderTraffic(const QString& journalPath)
{
    std::vector<std::string> traffic;
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return traffic;
    while (!file.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
        if (entry["port"].toInt() == wire::loaderPort && entry["length"].toInt() > 0)
            traffic.push_back((entry["dir"].toString() + " " + entry["hex"].toString()).toStdString());
    }
    return traffic;
}

// Ordinals (1-based, as --power-loss-after counts) of the requests whose answers were dropped.
std::vector<long> requestsWithDroppedAnswers(const QString& journalPath)
{
    std::vector<long> found;
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    long requests = 0;
    while (!file.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
        if (entry["port"].toInt() != wire::loaderPort)
            continue;
        if (entry["dir"].toString() == "in")
            ++requests;
        else if (entry["note"].toString() == "answer dropped")
            found.push_back(requests);
    }
    return found;
}

class LossyLink : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (sim)
            sim->stop();
    }

    // What the log said since the last call.
    std::string takeLog()
    {
        std::string text = capture.str();
        capture.clear();
        return text;
    }

    testsupport::LogCapture capture;

    // A fresh state directory each time; the journal goes into it.
    void startSim(QStringList args, bool journal = false)
    {
        sim.reset();
        state = std::make_unique<QTemporaryDir>();
        if (journal)
            args += QStringList{"--journal", journalPath()};
        sim = std::make_unique<Simulator>(addressForCurrentTest(), state->path(), args,
                                          Simulator::unprivilegedHttpPort);
        ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();
    }
    QString journalPath() const { return state->path() + "/journal.jsonl"; }
    std::vector<uint8_t> flash(bool c28) const
    {
        return readFile(state->path() + (c28 ? "/c28-flash.bin" : "/m3-flash.bin"));
    }

    std::unique_ptr<QTemporaryDir> state;
    std::unique_ptr<Simulator> sim;
};

// ---- fault profiles x cores, through the window's programming path ----

struct Profile {
    const char* name;
    QStringList args;
    int longTimeoutMs;       // the answer time-out of erase, flash init and finish
    const char* shows;       // a log text that shows the fault was met and recovered, if any
};

enum class LoaderState { Lenient, Strict };

struct ProfileCase {
    Profile profile;
    bool c28;
    LoaderState state;
};
std::string caseName(const ProfileCase& c)
{
    return c.profile.name + coreName(c.c28) + (c.state == LoaderState::Strict ? "StrictState" : "");
}
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << caseName(c); }

std::vector<ProfileCase> profileCases()
{
    const std::vector<Profile> profiles{
        {"RequestsLost", {"--drop-requests", "0.04"}, 1500, "Recovered programFlash"},
        {"AnswersLost", {"--drop-answers", "0.04"}, 1500, "): the flash holds the piece\n"},
        {"BothWays", {"--drop-requests", "0.03", "--drop-answers", "0.03"}, 1500, "Recovered "},
        {"DamagedAnswers", {"--corrupt-answers", "0.04"}, 1500, "damaged answer"},
        {"DuplicatedAnswers", {"--duplicate-answers", "0.2"}, 1500, "stale datagram(s)\n"},
        // Copies that meet later requests, on a link that also loses: a late copy of an earlier
        // answer must never decide an erase, a write or a state.
        {"DuplicatedLateAnswers",
         {"--duplicate-answers", "0.2", "--duplicate-delay-ms", "30", "--drop-requests", "0.01", "--drop-answers",
          "0.01"},
         1500, "stale datagram(s)\n"},
        // Answers held back 5 to 50 ms, overtaken by later ones: late, not lost.
        {"JitteredAnswers", {"--jitter-answers", "0.05", "--jitter-ms", "5:50"}, 1500, "Recovered "},
        {"LateAnswers", {"--late-answers", "0.04", "--late-ms", "300"}, 1500, "Recovered "},
        {"EraseSlowerThanTheShortTimeOut", {"--timing", "realistic"}, 5000, nullptr},
    };
    std::vector<ProfileCase> cases;
    for (const Profile& profile : profiles)
        for (bool c28 : {true, false})
            for (LoaderState state : {LoaderState::Lenient, LoaderState::Strict})
                cases.push_back({profile, c28, state});
    return cases;
}

class Profiles : public LossyLink, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(Profiles, EndInExactFlashWithoutProgrammingAnythingTwice)
{
    const ProfileCase& c = GetParam();
    QStringList args{"--start-in-loader", "--strict-flash", "--seed", "11"};
    if (c.state == LoaderState::Strict)
        args << "--strict-state";
    startSim(args + c.profile.args);
    const TestImage image = coreImage(c.c28, 41);

    auto init = std::make_unique<QLoaderInit>(controllerAt(sim->address()),
                                              ExchangePolicy::recovering(c.profile.longTimeoutMs));
    if (c.c28)
        init->restartC28();
    std::unique_ptr<QLoaderThread> thread;
    if (c.c28)
        thread = std::make_unique<QC28LoaderThread>(init->client(Core::C28));
    else
        thread = std::make_unique<QM3LoaderThread>(init->client(Core::M3));
    const bool started = thread->checkAndStart(image.memory(), false);
    if (started)
        thread->wait();
    const int errorCode = started ? thread->errorCode() : 1;
    thread.reset();
    init.reset();
    sim->stop();
    const std::string log = takeLog();

    ASSERT_TRUE(started) << log;
    EXPECT_EQ(errorCode, 0) << log;
    EXPECT_EQ(compareFlash(flash(c.c28), *image.memory(), programmedRange(c.c28)), "");
    // Nothing can tell a start-program request that was lost: it has no answer.
    const std::vector<uint32_t> starts = startAddresses(state->path(), c.c28);
    EXPECT_TRUE(starts.empty() || starts == std::vector<uint32_t>{image.start});
    EXPECT_EQ(counter(state->path(), "reprogrammedPieces"), 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    if (c.profile.shows) {
        EXPECT_NE(log.find(c.profile.shows), std::string::npos) << log;
    } else {
        for (const char* slow : {"Recovered eraseSector", "Recovered initFlash", "Recovered finishFlash"})
            EXPECT_EQ(log.find(slow), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(LossyLink, Profiles, ::testing::ValuesIn(profileCases()),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) { return caseName(info.param); });

// ---- clients of their own over the simulator: procedures driven directly ----

bool programDirectly(const LoaderLink& link, bool c28, const std::shared_ptr<MemoryData>& image)
{
    const auto m3 = link.client(Core::M3);
    if (c28 && !(m3->resetC28Core() && m3->startC28Core(0, true)))
        return false;
    std::shared_ptr<FlashProcedure> procedure;
    if (c28)
        procedure = std::make_shared<C28Loader>(link.client(Core::C28), image);
    else
        procedure = std::make_shared<M3Loader>(m3, image);
    return procedure->program() && !procedure->hasError();
}

// Quick time-outs for runs that end in silence.
ExchangePolicy quickPolicy(int answerTimeoutMs)
{
    ExchangePolicy policy = ExchangePolicy::recovering(answerTimeoutMs);
    policy.maxAnswerMs = 100;
    return policy;
}

// With and without the flash times of a real part, whose worn sectors erase far slower than the
// others: a recovering client sends nothing a single-shot one would not.
TEST_F(LossyLink, LosslessRunSendsExactlyWhatASingleShotClientSends)
{
    struct DeviceTiming {
        const char* name;
        QStringList args;
        int answerTimeoutMs;   // long enough for the slowest healthy erase
    };
    const std::vector<DeviceTiming> timings{
        {"none", {}, 2000},
        {"realistic, worn sectors in use",
         {"--timing", "realistic", "--worn-sector", "0x204000", "--worn-sector", "0x13A000"}, 5000},
    };
    for (const DeviceTiming& timing : timings) {
        SCOPED_TRACE(timing.name);
        LoaderTimeout answers{timing.answerTimeoutMs};
        // Plain requests' loss time-outs far above any scheduling delay, so that a busy machine
        // causes no repeat.
        ExchangePolicy patient = ExchangePolicy::recovering(timing.answerTimeoutMs);
        patient.minAnswerMs = patient.maxAnswerMs = 2000;
        const TestImage c28 = coreImage(true, 51), m3 = coreImage(false, 52);
        std::vector<std::vector<std::string>> traffic;
        for (const ExchangePolicy& policy : {ExchangePolicy::singleShot(), patient}) {
            startSim(QStringList{"--start-in-loader", "--strict-flash", "--strict-state"} + timing.args, true);
            {
                const LoaderLink link(sim->address(), policy);
                EXPECT_TRUE(programDirectly(link, true, c28.memory()));
                EXPECT_TRUE(programDirectly(link, false, m3.memory()));
            }
            sim->stop();
            EXPECT_EQ(compareFlash(flash(true), *c28.memory(), programmedRange(true)), "");
            EXPECT_EQ(compareFlash(flash(false), *m3.memory(), programmedRange(false)), "");
            traffic.push_back(loaderTraffic(journalPath()));
        }
        const std::string log = takeLog();
        ASSERT_GT(traffic[0].size(), 1000u);
        EXPECT_TRUE(traffic[0] == traffic[1]) << traffic[0].size() << " datagrams single shot, " << traffic[1].size()
                                              << " recovering";
        EXPECT_EQ(log.find("Recovered"), std::string::npos) << log;
    }
}

// A failed block sends the pass back to the start of its sector: what is shown stays where it was.
TEST_F(LossyLink, ProgressNeverGoesBackWhenABlockIsWrittenAgain)
{
    LoaderTimeout answers{2000};
    // The CRC read of the sector's second block is answered with a bare status: the block fails.
    startSim({"--start-in-loader", "--strict-flash", "--strict-state", "--error-on", "8:0:1:0x204800"});
    const TestImage image = coreImage(false, 81);
    std::vector<int> shown;
    bool finished = false;
    {
        const ProgressScope scope([&shown](int value) { shown.push_back(value); });
        finished = programDirectly(LoaderLink(sim->address(), ExchangePolicy::singleShot()), false, image.memory());
    }
    sim->stop();
    const std::string log = takeLog();
    EXPECT_TRUE(finished) << log;
    EXPECT_NE(log.find("Write failed at 00204800 retry 0\n"), std::string::npos) << log;
    EXPECT_EQ(compareFlash(flash(false), *image.memory(), programmedRange(false)), "");
    std::string values;
    for (int value : shown)
        values += std::to_string(value) + " ";
    ASSERT_GE(shown.size(), 3u) << values;
    EXPECT_GT(shown.back(), shown.front()) << values;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << values;
}

// An erase, flash init or finish whose answer is lost twice: the first wait is the answer
// time-out, the probes and repeats after it the measured time, so all fit the slow budget.
TEST_F(LossyLink, SlowRequestLostTwiceIsRecoveredWithinItsBudget)
{
    ExchangePolicy policy = quickPolicy(1000);
    policy.slowBudgetMs = 3000;
    for (const char* command : {"4", "5", "7"}) {
        SCOPED_TRACE(std::string("command ") + command);
        startSim({"--start-in-loader", "--strict-flash", "--strict-state", "--drop-answer-to",
                  QString(command) + ":2"});
        const TestImage image = coreImage(false, 91);
        const bool finished = programDirectly(LoaderLink(sim->address(), policy), false, image.memory());
        sim->stop();
        const std::string log = takeLog();
        EXPECT_TRUE(finished) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(compareFlash(flash(false), *image.memory(), programmedRange(false)), "");
        EXPECT_EQ(counter(state->path(), "answersDropped"), 2);
    }
}

// A request lost while a copy of an earlier "done" arrives in its answer's place (a link that
// duplicates answers late): where the link has lost an answer before, what the "done" claims is
// read back before anything is programmed from it, found wrong, and done again.
TEST_F(LossyLink, ChangeAnsweredByAnEarlierAnswerIsFoundOutAndDoneAgain)
{
    struct Case {
        const char* name;
        QStringList faults;
        const char* found;
    };
    const std::vector<Case> cases{
        {"erase", {"--drop-answer-to", "6:1", "--stale-answer-to", "5:1:0x208000"},
         "Sector 00208000 does not read erased after its erase was answered"},
        {"RAM write", {"--drop-answer-to", "4:1", "--stale-answer-to", "1:1"},
         "RAM buffer does not hold the block after its write was answered"},
    };
    TestImage image = coreImage(false, 97);
    image.chunks.push_back({0x208000, randomBytes(0x400, 98)});   // a sector erased after the first loss
    TestImage old = coreImage(false, 99);
    old.chunks.push_back({0x208000, randomBytes(0x400, 100)});    // what a missed erase would leave there
    const QTemporaryDir scratch;
    ASSERT_TRUE(old.writeHex(scratch.path() + "/old-m3.hex"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startSim(QStringList{"--m3-hex", scratch.path() + "/old-m3.hex", "--start-in-loader", "--strict-flash",
                             "--strict-state"} +
                 c.faults);
        const bool finished = programDirectly(LoaderLink(sim->address(), quickPolicy(1000)), false, image.memory());
        sim->stop();
        const std::string log = takeLog();
        EXPECT_TRUE(finished) << log;
        EXPECT_EQ(counter(state->path(), "staleAnswers"), 1) << log;
        EXPECT_NE(log.find(c.found), std::string::npos) << log;
        EXPECT_EQ(log.find("Write failed"), std::string::npos) << log;
        EXPECT_EQ(compareFlash(flash(false), *image.memory(), programmedRange(false)), "");
    }
}

// A start has no answer: on a link that has lost datagrams, a C28 start whose request is lost is
// found out by the C28 loader still answering (a started C28 core never comes back to it), and
// sent again.
TEST_F(LossyLink, LostC28StartIsSentAgainWhereTheLinkHasLostBefore)
{
    startSim({"--start-in-loader", "--strict-flash", "--strict-state", "--drop-answer-to", "17:1", "--drop-request",
              "c28:3:1"});
    const TestImage image = coreImage(true, 95);
    const LoaderLink link(sim->address(), quickPolicy(1000));
    ASSERT_TRUE(programDirectly(link, true, image.memory())) << takeLog();
    EXPECT_TRUE(link.client(Core::C28)->startProgram(image.start));
    sim->stop();
    const std::string log = takeLog();
    EXPECT_EQ(startAddresses(state->path(), true), std::vector<uint32_t>{image.start}) << log;
    EXPECT_NE(log.find("Recovered startProgram 0013b900 (request lost): the loader still answers; started again\n"),
              std::string::npos)
        << log;
}

// An M3 whose reset vector did not verify boots into its loader again, so there silence is all
// a start can show; once the run has verified the vector, a loader that still answers after the
// start shows that the start was lost, as for the C28, and the start goes again.
TEST_F(LossyLink, LostM3StartIsSentAgainOnceTheResetVectorVerified)
{
    startSim({"--start-in-loader", "--strict-flash", "--strict-state", "--drop-answer-to", "8:1", "--drop-request",
              "3:1"});
    const TestImage image = coreImage(false, 96);
    QLoaderInit init(controllerAt(sim->address()), quickPolicy(1000));
    QM3LoaderThread thread(init.client(Core::M3));
    ASSERT_TRUE(thread.checkAndStart(image.memory(), false));
    thread.wait();
    sim->stop();
    const std::string log = takeLog();
    EXPECT_EQ(thread.errorCode(), 0) << log;
    EXPECT_TRUE(thread.programStarted());
    EXPECT_EQ(startAddresses(state->path(), false), std::vector<uint32_t>{image.start}) << log;
    EXPECT_NE(log.find("Recovered startProgram 00204101 (request lost): the loader still answers; started again\n"),
              std::string::npos)
        << log;
}

// The bound of a flash pass follows the best rate measured, never below its floor.
TEST(RunBoundTest, FollowsTheBestRateAboveItsFloor)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const RunBound::Clock::time_point t0{};
    struct Step {
        uint64_t done;
        int atMs;
        uint64_t shown;
        int boundSeconds;
        uint64_t passedOverTo = 0;  // before the step: units up to here passed over without work
    };
    struct Case {
        const char* name;
        uint64_t total;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"nothing measured: the floor", 1000, {}},
        {"quick image: the floor", 1000, {{500, 5000, 500, 60}}},
        {"slow image: four times its time", 1000, {{100, 20000, 100, 800}, {500, 100000, 500, 800}}},
        {"slower later: the best rate holds", 1000, {{500, 100000, 500, 800}, {600, 300000, 600, 800}}},
        {"a retry goes back: shown and rate stay", 1000, {{500, 100000, 500, 800}, {100, 150000, 500, 800}}},
        // 400 units passed over, then 100 worked in 20 s: the rate of the work, not of 500 in 20 s.
        {"units passed over: shown, not in the rate", 1000, {{500, 20000, 500, 800, 400}}},
        {"passed over again after a retry: counted once", 1000,
         {{500, 20000, 500, 800, 400}, {700, 40000, 700, 533, 400}}},
        // 100 units in 10 ms would give a bound of 0.4 s and hold the floor for the rest of the pass.
        {"less than a second: no rate yet", 1000, {{100, 10, 100, 60}, {200, 20000, 200, 400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBound bound(c.total, t0);
        int expected = 60;
        for (const Step& step : c.steps) {
            bound.passedOver(step.passedOverTo);
            EXPECT_EQ(bound.progressed(step.done, t0 + milliseconds(step.atMs)), step.shown);
            expected = step.boundSeconds;
        }
        EXPECT_EQ(std::chrono::duration_cast<seconds>(bound.bound()).count(), expected);
        EXPECT_FALSE(bound.passed(t0 + seconds(expected)));
        EXPECT_TRUE(bound.passed(t0 + seconds(expected + 1)));
    }
}

// A power cut while a lost answer is being recovered leaves either the old reset vectors over the
// old flash, or no valid vectors, or the whole image verified.
class PowerLossDuringRecovery : public LossyLink, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerLossDuringRecovery, NeverLeavesResetVectorsOverUnverifiedFlash)
{
    const bool c28 = GetParam();
    const TestImage image = coreImage(c28, 61);
    const QStringList faults{"--start-in-loader", "--strict-flash", "--strict-state", "--seed", "17",
                             "--drop-answers", "0.04"};

    startSim(faults, true);
    const std::vector<uint8_t> before = flash(c28);
    ASSERT_TRUE(resetVectorValid(before, c28)) << "the factory firmware has reset vectors";
    EXPECT_TRUE(programDirectly(LoaderLink(sim->address(), quickPolicy(300)), c28, image.memory())) << takeLog();
    sim->stop();
    const std::vector<long> dropped = requestsWithDroppedAnswers(journalPath());
    ASSERT_GE(dropped.size(), 3u);

    // The requests right after a lost answer are the recovery's: a repeat or a CRC read.
    std::vector<long> cuts;
    for (size_t i : {size_t(0), dropped.size() / 2, dropped.size() - 1})
        for (long after : {1, 2})
            cuts.push_back(dropped[i] + after);
    for (long cut : cuts) {
        SCOPED_TRACE("power loss after request " + std::to_string(cut));
        startSim(faults + QStringList{"--power-loss-after", QString::number(cut)});
        const LoaderLink link(sim->address(), quickPolicy(300));
        const bool finished = programDirectly(link, c28, image.memory());
        // Repeats after a busy moment can make this run shorter than the first: then it ends
        // before the cut, and must have ended in exact flash.
        if (sim->waitForExit(finished ? 1000 : 10000) != 137) {
            EXPECT_TRUE(finished);
            sim->stop();
        }
        const std::vector<uint8_t> after = flash(c28);
        ASSERT_EQ(after.size(), flashFileBytes);
        if (resetVectorValid(after, c28) && after != before) {
            EXPECT_EQ(compareFlash(after, *image.memory(), programmedRange(c28)), "");
        }
        takeLog();
    }
}

INSTANTIATE_TEST_SUITE_P(LossyLink, PowerLossDuringRecovery, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return coreName(info.param); });

// A device that answers ever more slowly is given up on with a clear message, not waited on for hours.
TEST_F(LossyLink, DeviceTooSlowForProgressIsGivenUp)
{
    startSim({"--start-in-loader", "--delay-ms", "150"});
    ExchangePolicy policy = quickPolicy(1000);
    policy.progressBoundMs = 3000;
    const LoaderLink link(sim->address(), policy);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(programDirectly(link, false, coreImage(false, 71).memory()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    const std::string log = takeLog();
    EXPECT_NE(log.find("ERROR: No progress for 3 s: the device answers too slowly or not at all. Giving up\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(link.client(Core::M3)->hasError());
}

}  // namespace
