// The programming workflow through the library, against kelvane-devsim on loopback.
#include "tests/programming/SimHarness.h"

#include "images/FirmwareCatalogue.h"
#include "wire/Crc16.h"
#include "wire/WireContract.h"
#include "loader/ConcertoLoaderClient.h"
#include "loader/LoaderClient.h"
#include "loader/LoaderLink.h"
#include "log/LogStream.h"
#include "programming/ProgrammingMode.h"
#include "programming/ProgrammingRun.h"
#include "programming/QLoaderInit.h"
#include "programming/QLoaderThread.h"
#include "tests/support/LoaderTimeout.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace simtest;

namespace {

std::mutex logMutex;
std::string logText;

void collectLog(const std::string& text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logText += text;
}

std::string takeLog()
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::string text;
    text.swap(logText);
    return text;
}

// The lines must appear in this order (other text may lie between them).
::testing::AssertionResult inOrder(const std::string& log, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n" << log;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// Byte ranges of the protected flash, identical for both cores in image bytes.
const std::vector<ByteRange> protectedFlash{{0x200000, 0x204000}, {0x27C000, 0x280000}};
const std::vector<ByteRange> wholeFlash{{0x200000, 0x280000}};

// C28 data around the reset-vector block (words 0x13B900..0x13C300): the loop writes both
// blocks it shares with that block, which spans sectors 0x13A000 and 0x13C000.
TestImage c28Image(uint32_t seed = 1)
{
    TestImage image;
    image.identity = c28Identity;
    image.start = 0x13B900;
    image.chunks.push_back({0x13B900 * 2, randomBytes((0x13C300 - 0x13B900) * 2, seed)});
    return image;
}
const std::vector<ByteRange> c28Programmed{{0x13B800 * 2, 0x13C400 * 2}};

TestImage m3Image(uint32_t seed = 2)
{
    TestImage image;
    image.identity = m3Identity;
    image.start = 0x204101;
    image.chunks.push_back({0x204000, randomBytes(0x800, seed)});
    image.chunks.push_back({0x206000, randomBytes(0x300, seed + 1)});
    return image;
}
const std::vector<ByteRange> m3Programmed{{0x204000, 0x206400}};

// The first package, each core at once; the stages as they come.
struct FirstPackage : ProgrammingRun::Gates {
    std::vector<ProgrammingRun::Stage> stages;
    void stageEntered(ProgrammingRun::Stage stage) override { stages.push_back(stage); }
    int choose(const QList<FirmwareInfo>&, std::string&) override { return 0; }
};

class Workflow : public ::testing::Test {
protected:
    RunSettings httpSettings() const
    {
        RunSettings settings;
        settings.policy = ExchangePolicy::recovering(answerTimeoutMs);
        settings.httpPort = sim->httpPort();
        return settings;
    }

    // The single-shot client's answer time-out, and the recovering clients' made here.
    static constexpr int answerTimeoutMs = 1000;
    LoaderTimeout answerTimeout{answerTimeoutMs};

    void SetUp() override
    {
        ASSERT_TRUE(state->isValid());
        setLogTextHook(collectLog);
        takeLog();
    }
    void TearDown() override
    {
        if (sim)
            sim->stop();
        setLogTextHook(nullptr);
    }

    void startSim(QStringList args)
    {
        sim = std::make_unique<Simulator>(addressForCurrentTest(), state->path(), args,
                                          Simulator::unprivilegedHttpPort);
        ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();
    }
    ControllerAddress ip() const { return controllerAt(sim->address()); }
    std::vector<uint8_t> flash(bool c28) const { return readFile(state->path() + (c28 ? "/c28-flash.bin" : "/m3-flash.bin")); }

    // One core as the window runs it: identity check and start, wait for the end.
    struct Outcome {
        bool started = false;
        int errorCode = -1;
    };
    static Outcome programCore(QLoaderInit& init, bool c28, const std::shared_ptr<MemoryData>& image,
                               bool disableProtection = false)
    {
        std::unique_ptr<QLoaderThread> thread;
        if (c28)
            thread = std::make_unique<QC28LoaderThread>(init.client(Core::C28));
        else
            thread = std::make_unique<QM3LoaderThread>(init.client(Core::M3));
        Outcome outcome;
        outcome.started = thread->checkAndStart(image, disableProtection);
        if (outcome.started) {
            thread->wait();
            outcome.errorCode = thread->errorCode();
        }
        return outcome;
    }

    std::unique_ptr<QTemporaryDir> state = std::make_unique<QTemporaryDir>();
    std::unique_ptr<Simulator> sim;
};

TEST_F(Workflow, WholeRunProgramsBothCoresOverOldFirmware)
{
    // Old firmware larger than the new image, with its reset vectors in place.
    TestImage oldM3;
    oldM3.identity = m3Identity;
    oldM3.chunks.push_back({0x204000, randomBytes(0xC000, 7)});
    ASSERT_TRUE(oldM3.writeHex(state->path() + "/old-m3.hex"));
    startSim({"--m3-hex", state->path() + "/old-m3.hex", "--loader-delay-ms", "100"});
    sim->stop();
    const std::vector<uint8_t> c28Before = flash(true), m3Before = flash(false);
    ASSERT_TRUE(resetVectorValid(c28Before, true));
    startSim({"--loader-delay-ms", "100"});
    LoaderTimeout slowLoader{5000};

    const TestImage c28 = c28Image(), m3 = m3Image();
    QList<FirmwareInfo> catalogue{FirmwareInfo{"m3.hex", "c28.hex", "both", m3.memory(), c28.memory()}};

    // The run as the window and the command line take it, straight through.
    ProgrammingRun run(ip(), httpSettings());
    struct : FirstPackage {
        std::string core1Log;
        void stageEntered(ProgrammingRun::Stage stage) override
        {
            FirstPackage::stageEntered(stage);
            if (stage == ProgrammingRun::Stage::Core2)
                core1Log = takeLog();
        }
    } gates;
    const ProgrammingRun::Report programmed = run.execute(catalogue, gates);
    ASSERT_TRUE(programmed.prepared);
    ASSERT_EQ(programmed.matches, 1);
    EXPECT_EQ(programmed.failure, ProgrammingRun::Failure::None);
    EXPECT_EQ(programmed.core1.outcome, CoreOutcome::Written);
    EXPECT_EQ(programmed.core2.outcome, CoreOutcome::Written);
    EXPECT_TRUE(programmed.core1.started && programmed.core2.started);
    const std::vector<ProgrammingRun::Stage>& stages = gates.stages;
    const std::string& core1Log = gates.core1Log;
    const std::string core2Log = takeLog();
    using Stage = ProgrammingRun::Stage;
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::ProgrammingMode, Stage::Loader, Stage::Identities, Stage::Core1,
                                          Stage::Core2, Stage::Done}));
    sim->stop();

    EXPECT_TRUE(inOrder(core1Log, {">>> Sending loader start request\n", "Device connected devId=02 modId=01",
                                   "Restarting C28 core\n", ">>> Device info: <", "> id=1 mod=1\n", ">>> Hex info: id=1 mod=1\n",
                                   ">>> Programming\n", "FLASH data from 0013b800 to 0013c400\n", "Erase RESETISR\n",
                                   "\nErasing 0013a000\n", ".", "\nErasing 0013c000\n", ".\n",
                                   "Writing RESETISR\n", "Starting program at 0013b900\n", "Starting C28 core\n"}));
    EXPECT_TRUE(inOrder(core2Log, {">>> Hex info: id=2 mod=1\n", "FLASH data from 00204000 to 00206400\n",
                                   "Erase RESETISR\n", "\nErasing 00204000\n", "Writing RESETISR\n",
                                   "Starting program at 00204101\n"}));
    EXPECT_EQ(core1Log.find("Write failed"), std::string::npos);
    EXPECT_EQ(core2Log.find("Write failed"), std::string::npos);

    const auto c28After = flash(true), m3After = flash(false);
    EXPECT_EQ(compareFlash(c28After, *c28.memory(), c28Programmed), "");
    EXPECT_EQ(compareFlash(m3After, *m3.memory(), m3Programmed), "");
    EXPECT_EQ(compareUntouched(c28After, c28Before, protectedFlash), "");
    EXPECT_EQ(compareUntouched(m3After, m3Before, protectedFlash), "");
    EXPECT_EQ(startAddresses(state->path(), true), std::vector<uint32_t>{0x13B900});
    EXPECT_EQ(startAddresses(state->path(), false), std::vector<uint32_t>{0x204101});
}

// A 1024-byte M3 block whose own CRC is 0xFFFF, the value getCrc returns when no answer came.
std::vector<uint8_t> blockWithCrcFFFF()
{
    std::vector<uint8_t> block = randomBytes(1024, 11);
    for (uint32_t tail = 0; tail < 0x10000; ++tail) {
        block[1022] = uint8_t(tail);
        block[1023] = uint8_t(tail >> 8);
        if (crc16(block.data(), 1024) == 0xFFFF)
            return block;
    }
    return {};
}

struct Case {
    const char* name;
    bool c28;
    TestImage image;
    bool disableProtection;
    QStringList simArgs;
    bool started;
    int errorCode;
    std::vector<std::string> logLines;       // in this order
    std::vector<ByteRange> programmed;       // flash equals the image here
    std::vector<ByteRange> untouched;        // flash equals the flash before the run here
    std::vector<uint32_t> starts;            // start addresses the device recorded
    std::vector<std::string> absentLines = {};
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

TestImage image(int identity, uint32_t start, std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunks)
{
    TestImage i;
    i.identity = identity;
    i.start = start;
    i.chunks = std::move(chunks);
    return i;
}

std::vector<Case> cases()
{
    const auto data = [](size_t n, uint32_t seed = 3) { return randomBytes(n, seed); };
    return {
        {"IdentityMismatch", false, image(0x0103, 0x204000, {{0x208000, data(64)}}), false, {}, false, -1,
         {">>> Device info: <", "> id=2 mod=1\n", ">>> Hex info: id=3 mod=1\n", "ERROR: Firmware doesn't match device\n"},
         {}, wholeFlash, {}},
        {"ImageWithoutStartAddress", false, image(m3Identity, 0, {{0x208000, data(100)}}), false, {}, true, 0,
         {"FLASH data from 00208000 to 00208400\n", "Writing RESETISR\n",
          "Start address is not defined. Restart device manually\n"},
         {{0x208000, 0x208400}, {0x204000, 0x204400}}, protectedFlash, {}},
        {"DeviceErrorWithoutStartAddress", false, image(m3Identity, 0, {{0x208000, data(100)}}), false,
         {"--error-on", "7:8"}, true, -1,
         {"ERROR : ERR_FLASH_INIT (", "Start address is not defined. Restart device manually\n",
          "Process stopped due to errors\n"},
         {{0x208000, 0x208400}, {0x204000, 0x204400}}, protectedFlash, {}},
        {"RamOnlyImage", true, image(c28Identity, 0xC000, {{0xC000 * 2, data(0x300)}}), false, {}, true, 0,
         {"RAM data from 0000c000 to 0000c400\n", "..\n", "Starting program at 0000c000\n"}, {}, wholeFlash,
         {0xC000}, {"FLASH data", "Write protected"}},
        // Nothing written is never a success.
        {"EmptyImage", false, image(m3Identity, 0x204000, {}), false, {}, true, -1,
         {">>> Programming\n", "Nothing to write: the image holds no data in flash or RAM\n",
          "Process stopped due to errors\n"},
         {}, wholeFlash, {}, {"FLASH data", "RAM data", "Starting program"}},
        {"ImageWhollyOutsideFlashAndRam", true, image(c28Identity, 0x4000, {{0x4000 * 2, data(0x100)}}), false, {},
         true, -1,
         {"Image data from 00004000 to 00004080 lie outside flash and RAM and are not written\n",
          "Nothing to write: the image holds no data in flash or RAM\n", "Process stopped due to errors\n"},
         {}, wholeFlash, {}, {"Erasing", "Starting program"}},
        // The C28 restart's start command (19) answered with an error: the M3 client carries it
        // into the run, which must fail before the first erase, not after the whole write. The
        // error is one no repeat explains: a state error that comes late on a busy machine is
        // rightly read as a repeat's answer.
        {"M3ErrorBeforeTheRunErasesNothing", false, image(m3Identity, 0x208000, {{0x208000, data(0x400)}}), false,
         {"--error-on", "19:18"}, true, -1,
         {"Nothing is erased: the loader reported an error or lost an answer before programming\n",
          "Process stopped due to errors\n"},
         {}, wholeFlash, {}, {"Erasing", "FLASH data", "Starting program"}},
        {"LoneC28ByteIsWritten", true, image(c28Identity, 0x104000, {{0x104000 * 2, {0x5A}}}), false, {}, true, 0,
         {"FLASH data from 00104000 to 00104400\n", "\nErasing 00104000\n", "Writing RESETISR\n",
          "Starting program at 00104000\n"},
         {{0x208000, 0x208800}}, protectedFlash, {0x104000}},
        {"ProtectionDisabledToTheTop", true,
         image(c28Identity, 0x13FC00, {{0x13FC00 * 2, data(0x800, 4)}}), true, {}, true, 0,
         {">>> Disabling loader write protection\n", "FLASH data from 0013fc00 to 00140000\n",
          "\nErasing 0013e000\n", "Writing RESETISR\n", "Starting program at 0013fc00\n"},
         {{0x27F800, 0x280000}}, {}, {0x13FC00}, {"Write protected"}},
        {"ProtectionKept", true, image(c28Identity, 0x100000, {{0x100000 * 2, data(0x800)}, {0x102000 * 2, data(0x400)}}),
         false, {}, true, 0,
         {"Write protected (00100000) on begin chunk\n", "Write protected (00100200) on begin chunk\n",
          "\nErasing 00102000\n", "Starting program at 00100000\n"},
         {{0x204000, 0x204400}}, protectedFlash, {0x100000}},
        {"M3TopOfFlashAndOutside", false,
         image(m3Identity, 0x27F000, {{0x27F000, data(0x1000)}, {0x300000, data(0x100)}}), true, {}, true, 0,
         {"Image data from 00300000 to 00300100 lie outside flash and RAM and are not written\n",
          "FLASH data from 0027f000 to 00280000\n", "\nErasing 0027c000\n", "Starting program at 0027f000\n"},
         {{0x27F000, 0x280000}, {0x204000, 0x204400}}, {}, {0x27F000}},
        // A status answer never stands in for the CRC answer, however often the CRC is asked.
        {"MissingCrcAnswerNeverVerifies", false, image(m3Identity, 0x208000, {{0x208000, blockWithCrcFFFF()}}), false,
         // Only the block's CRC read goes unanswered: a busy machine's late answers may make the
         // run check the reset-vector block's CRC first, and that one must arrive.
         {"--error-on", "8:0:0:0x208000"}, true, -1,
         {"ERROR: No answer to getCrc 00208000 after ", "Write failed at 00208000 retry 0\n",
          "Process stopped due to errors\n"},
         {}, protectedFlash, {}, {"Writing RESETISR", "Starting program"}},
        {"EraseErrorM3", false, image(m3Identity, 0x208000, {{0x208000, data(0x400)}}), false, {"--error-on", "5:9"},
         true, -1,
         {"ERROR : ERR_FLASH_ERASE (", "Nothing of the image is written: the reset-vector sector 00204000",
          "Process stopped due to errors\n"},
         {}, protectedFlash, {}, {"Starting program", "Writing RESETISR", "Erasing 00208000"}},
        {"EraseErrorC28", true, image(c28Identity, 0x104000, {{0x104000 * 2, data(0x400)}}), false,
         {"--error-on", "c28:5:9"}, true, -1,
         {"ERROR : ERR_FLASH_ERASE (", "Nothing of the image is written: the reset-vector sector 0013a000",
          "Process stopped due to errors\n"},
         {}, protectedFlash, {}, {"Starting program", "Writing RESETISR", "Erasing 00104000"}},
    };
}

class Cases : public Workflow, public ::testing::WithParamInterface<Case> {};

TEST_P(Cases, Run)
{
    const Case& c = GetParam();
    QStringList args{"--start-in-loader"};
    args += c.simArgs;
    startSim(args);
    auto init = std::make_unique<QLoaderInit>(ip(), ExchangePolicy::recovering(answerTimeoutMs));
    init->restartC28();
    takeLog();
    const std::vector<uint8_t> before = [&] {
        // The simulator writes its flash file at start; read it before anything is sent.
        return flash(c.c28);
    }();
    const auto memory = c.image.memory();
    const Outcome outcome = programCore(*init, c.c28, memory, c.disableProtection);
    init.reset();
    sim->stop();
    const std::string log = takeLog();

    EXPECT_EQ(outcome.started, c.started);
    EXPECT_EQ(outcome.errorCode, c.errorCode);
    EXPECT_TRUE(inOrder(log, c.logLines));
    for (const std::string& line : c.absentLines)
        EXPECT_EQ(log.find(line), std::string::npos) << line << " in\n" << log;
    const auto after = flash(c.c28);
    EXPECT_EQ(compareFlash(after, *memory, c.programmed), "");
    EXPECT_EQ(compareUntouched(after, before, c.untouched), "");
    EXPECT_EQ(startAddresses(state->path(), c.c28), c.starts);
}

INSTANTIATE_TEST_SUITE_P(Workflow, Cases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(Workflow, LoaderThatNeverStartsFailsTheSwitch)
{
    startSim({"--no-loader"});
    ASSERT_TRUE(sendProgrammingModeRequest(ip()));
    QLoaderInit init(ip(), ExchangePolicy::recovering(answerTimeoutMs));
    EXPECT_FALSE(init.switchToLoader(sim->httpPort()));
    EXPECT_TRUE(inOrder(takeLog(), {">>> Sending loader start request\n", ">>> Waiting for loader to start\n"}));
}

TEST_F(Workflow, NoDeviceAtAllFailsTheSwitchAfterTheHttpFailure)
{
    QLoaderInit init(controllerAt(addressForCurrentTest()), ExchangePolicy::recovering(answerTimeoutMs));
    EXPECT_FALSE(init.switchToLoader());
    EXPECT_TRUE(inOrder(takeLog(), {"Error while sending http request: Http connect", ">>> Waiting for loader to start\n"}));
}

TEST_F(Workflow, C28CoreThatDoesNotAnswerReadsAsId255AndIsNotProgrammed)
{
    startSim({"--start-in-loader"});
    QLoaderInit init(ip(), ExchangePolicy::recovering(answerTimeoutMs));   // no restart: the C28 core never enters its loader
    EXPECT_EQ(init.readDeviceInfo(Core::M3).devId, 2);
    EXPECT_EQ(init.readDeviceInfo(Core::C28).devId, 255);
    const Outcome outcome = programCore(init, true, c28Image().memory());
    EXPECT_FALSE(outcome.started);
    EXPECT_TRUE(inOrder(takeLog(), {"> id=255 mod=", "ERROR: Firmware doesn't match device\n"}));

    // An image without identity record (a HEX member missing from its archive gives an empty
    // one) reads as id 255 module 255 too; it must not count as meant for the silent core.
    TestImage empty;
    const Outcome silentMatch = programCore(init, true, empty.memory());
    EXPECT_FALSE(silentMatch.started);
    EXPECT_TRUE(inOrder(takeLog(), {"> id=255 mod=255\n", ">>> Hex info: id=255 mod=255\n",
                                    "ERROR: Firmware doesn't match device\n"}));
}

// Passes everything to the real channel, but its Nth receive throws as a socket cancel on a
// closed descriptor does.
class ThrowingChannel : public DatagramChannel {
public:
    ThrowingChannel(std::shared_ptr<DatagramChannel> inner, int throwAt) : inner(std::move(inner)), left(throwAt) {}
    bool open() override { return inner->open(); }
    bool close() override { return inner->close(); }
    SendResult send(const void* data, int length) override { return inner->send(data, length); }
    int receive(void* buffer, int capacity, int timeoutMs) override
    {
        if (--left == 0)
            throw boost::system::system_error(boost::asio::error::bad_descriptor, "cancel");
        return inner->receive(buffer, capacity, timeoutMs);
    }
    std::string name() override { return "throwing " + inner->name(); }
    int discardPending() override { return inner->discardPending(); }

private:
    std::shared_ptr<DatagramChannel> inner;
    int left;
};

TEST_F(Workflow, SocketExceptionOnTheProgrammingThreadFailsTheRun)
{
    startSim({"--start-in-loader"});
    const LoaderLink link(sim->address(), ExchangePolicy::singleShot());
    auto channel = std::make_shared<ThrowingChannel>(link.path(Core::M3), 40);
    auto client = std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(channel);
    const TestImage m3 = m3Image(41);
    QM3LoaderThread thread(client);
    ASSERT_TRUE(thread.checkAndStart(m3.memory(), false));
    thread.wait();
    EXPECT_EQ(thread.errorCode(), -1);
    EXPECT_EQ(thread.failureCause(), "cancel: Bad file descriptor");
    const std::string log = takeLog();
    EXPECT_TRUE(inOrder(log, {">>> Programming\n", "Process stopped due to an error: cancel: Bad file descriptor"}));
    EXPECT_EQ(log.find("Writing RESETISR"), std::string::npos);
    sim->stop();
    EXPECT_TRUE(startAddresses(state->path(), false).empty());
}

// Faults on the loader port: a run ends in success with exact flash, or fails and starts nothing.
struct FaultProfile {
    const char* name;
    QStringList args;
};
void PrintTo(const FaultProfile& f, std::ostream* out) { *out << f.name; }

class Faults : public Workflow, public ::testing::WithParamInterface<FaultProfile> {};

TEST_P(Faults, NeverReportSuccessWithWrongFlash)
{
    QStringList args{"--start-in-loader", "--seed", "5"};
    args += GetParam().args;
    startSim(args);
    const TestImage c28 = c28Image(21), m3 = m3Image(22);
    auto init = std::make_unique<QLoaderInit>(ip(), ExchangePolicy::recovering(300));
    init->restartC28();
    const Outcome core1 = programCore(*init, true, c28.memory());
    init->startC28();
    init = std::make_unique<QLoaderInit>(ip(), ExchangePolicy::recovering(300));
    const Outcome core2 = programCore(*init, false, m3.memory());
    init.reset();
    sim->stop();
    takeLog();

    const struct {
        bool c28;
        Outcome outcome;
        const TestImage& image;
        const std::vector<ByteRange>& programmed;
    } results[] = {{true, core1, c28, c28Programmed}, {false, core2, m3, m3Programmed}};
    for (const auto& r : results) {
        SCOPED_TRACE(r.c28 ? "Core 1" : "Core 2");
        if (r.outcome.started && r.outcome.errorCode == 0) {
            EXPECT_EQ(compareFlash(flash(r.c28), *r.image.memory(), r.programmed), "");
            EXPECT_EQ(startAddresses(state->path(), r.c28), std::vector<uint32_t>{r.image.start});
        } else {
            EXPECT_TRUE(startAddresses(state->path(), r.c28).empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Workflow, Faults,
    ::testing::Values(FaultProfile{"DroppedAnswers", {"--drop-answers", "0.05"}},
                      FaultProfile{"DroppedRequests", {"--drop-requests", "0.05"}},
                      FaultProfile{"CorruptedAnswers", {"--corrupt-answers", "0.05"}},
                      FaultProfile{"DuplicatedAnswers", {"--duplicate-answers", "0.05"}},
                      FaultProfile{"LateAnswers", {"--late-every", "37", "--late-ms", "450"}}),
    [](const ::testing::TestParamInfo<FaultProfile>& info) { return std::string(info.param.name); });

// Power loss after request N: the device never holds valid reset vectors over flash that
// differs from the image, wherever the run was cut.
class PowerLoss : public Workflow, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerLoss, NeverLeavesResetVectorsOverUnverifiedFlash)
{
    const bool c28 = GetParam();
    const TestImage image = c28 ? c28Image(31) : m3Image(32);
    const std::vector<ByteRange>& programmed = c28 ? c28Programmed : m3Programmed;

    std::vector<uint8_t> before;
    auto run = [&](long powerLossAfter) {
        QStringList args{"--start-in-loader"};
        if (powerLossAfter > 0)
            args += QStringList{"--power-loss-after", QString::number(powerLossAfter)};
        startSim(args);
        before = flash(c28);
        auto init = std::make_unique<QLoaderInit>(ip(), ExchangePolicy::recovering(150));
        if (c28)
            init->restartC28();
        const Outcome outcome = programCore(*init, c28, image.memory());
        init.reset();
        return outcome;
    };

    // A complete run tells how many requests a run takes.
    ASSERT_EQ(run(0).errorCode, 0);
    sim->stop();
    const long total = long(readState(state->path())["counters"].toObject()["loaderRequests"].toDouble());
    ASSERT_GT(total, 100);
    ASSERT_TRUE(resetVectorValid(flash(c28), c28));
    ASSERT_TRUE(resetVectorValid(before, c28)) << "the factory firmware has reset vectors";

    std::vector<long> cuts{3, 8, total / 5, total / 2, 4 * total / 5, total - 70};
    for (long back = 1; back <= 8; ++back)
        cuts.push_back(total - back);
    for (long cut : cuts) {
        SCOPED_TRACE("power loss after request " + std::to_string(cut) + " of " + std::to_string(total));
        sim.reset();
        state = std::make_unique<QTemporaryDir>();
        const Outcome outcome = run(cut);
        // A busy moment's harmless repeats make runs differ in length: a run may end before the
        // cut, and must then have succeeded.
        if (sim->waitForExit(outcome.errorCode == 0 ? 1000 : 10000) != 137) {
            EXPECT_EQ(outcome.errorCode, 0);
            sim->stop();
        }
        const auto after = flash(c28);
        ASSERT_EQ(after.size(), flashFileBytes);
        // Valid vectors only over the untouched old firmware or over the complete new image.
        if (resetVectorValid(after, c28) && after != before) {
            EXPECT_EQ(compareFlash(after, *image.memory(), programmed), "");
        }
        takeLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Workflow, PowerLoss, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "C28" : "M3"; });

}  // namespace

namespace {

// The reset-vector sector's erase answered with ERR_FLASH_ERASE every time, the sector left as
// it was: nothing of the image may reach flash, whether or not the image has data in that sector.
struct VectorEraseCase {
    const char* name;
    bool c28;
    bool dataInVectorSector;
};

void PrintTo(const VectorEraseCase& c, std::ostream* out) { *out << c.name; }

class VectorSectorEraseFails : public Workflow, public ::testing::WithParamInterface<VectorEraseCase> {};

TEST_P(VectorSectorEraseFails, WritesNothingAndTheOldFirmwareBootsAfterPowerUp)
{
    const VectorEraseCase& param = GetParam();
    TestImage image = param.c28 ? c28Image(41) : m3Image(42);
    if (!param.dataInVectorSector) {
        image.chunks.clear();
        image.chunks.push_back({param.c28 ? 0x110000 * 2 : 0x210000, randomBytes(0x1800, 43)});
        image.start = param.c28 ? 0x110000 : 0x210000;
    }
    const QString journal = state->path() + "/journal.jsonl";
    const QString sector = param.c28 ? "c28:0x13A000:0" : "0x204000:0";
    startSim({"--start-in-loader", "--fail-erase", sector, "--journal", journal});
    const auto before = flash(param.c28);
    const auto otherBefore = flash(!param.c28);
    ASSERT_TRUE(resetVectorValid(before, param.c28)) << "the factory firmware has reset vectors";
    {
        QLoaderInit init(ip(), ExchangePolicy::recovering(answerTimeoutMs));
        if (param.c28)
            init.restartC28();
        const Outcome outcome = programCore(init, param.c28, image.memory());
        ASSERT_TRUE(outcome.started);
        EXPECT_NE(outcome.errorCode, 0);
    }
    const std::string log = takeLog();
    EXPECT_TRUE(inOrder(log, {"Erase RESETISR", "ERR_FLASH_ERASE",
                              "Nothing of the image is written: the reset-vector sector"}));
    sim->stop();

    // What the device was sent: the erase of the vector sector and nothing that programs flash.
    const std::vector<uint8_t> sent = readFile(journal);
    const std::string traffic(sent.begin(), sent.end());
    EXPECT_EQ(traffic.find("programFlash"), std::string::npos);
    EXPECT_NE(traffic.find(param.c28 ? "eraseSector 0x0013a000" : "eraseSector 0x00204000"), std::string::npos)
        << traffic.substr(0, 4000);
    EXPECT_TRUE(flash(param.c28) == before) << "flash changed";
    EXPECT_TRUE(flash(!param.c28) == otherBefore) << "the other core's flash changed";

    // Power-up: both cores boot the firmware they had.
    startSim({});
    sim->stop();
    const QJsonObject device = readState(state->path());
    EXPECT_EQ(device["mode"].toString(), "application");
    EXPECT_EQ(device["m3"].toObject()["boot"].toString(), "application");
    EXPECT_EQ(device["c28"].toObject()["core"].toString(), "application");
}

INSTANTIATE_TEST_SUITE_P(Workflow, VectorSectorEraseFails,
                         ::testing::Values(VectorEraseCase{"C28DataInVectorSector", true, true},
                                           VectorEraseCase{"C28NoDataInVectorSector", true, false},
                                           VectorEraseCase{"M3DataInVectorSector", false, true},
                                           VectorEraseCase{"M3NoDataInVectorSector", false, false}),
                         [](const ::testing::TestParamInfo<VectorEraseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

#ifndef _WIN32  // descriptor limits are POSIX
// Out of file descriptors (as with thousands of runs at once), the run says so instead of
// blaming the controller.
TEST_F(Workflow, ResourceFailuresAreReportedAsWhatTheyAre)
{
#ifdef KELVANE_UB_SANITIZER
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check probes memory through a pipe, so with no "
                    "descriptor left it reports every virtual call as invalid";
#endif
    RunSettings settings;
    settings.httpPort = Simulator::unprivilegedHttpPort;
    ProgrammingRun run(controllerAt(addressForCurrentTest()), settings);
    ASSERT_EQ(run.requestProgrammingMode().failure, ProgrammingRun::Failure::None)
        << "takes the controller's lock; nothing listens there";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit scarce = before;
    scarce.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    // Every descriptor left is taken, so the run's next socket cannot be opened.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    const ProgrammingRun::Report report = run.requestProgrammingMode();
    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(report.failure, ProgrammingRun::Failure::ProgrammingMode) << takeLog();
    EXPECT_NE(report.cause.find("Too many open files"), std::string::npos) << report.cause;
}
#endif

}  // namespace

namespace {

// The window and kelvane-cli take the controller through the same lock: while one run holds a
// controller, another (here in the same process) is refused before it sends anything, and the
// refusal names the holder; once the first run is gone the controller is free again.
TEST_F(Workflow, OneRunHoldsAControllerAtATime)
{
    startSim({});
    auto first = std::make_unique<ProgrammingRun>(ip(), httpSettings());
    ASSERT_EQ(first->requestProgrammingMode().failure, ProgrammingRun::Failure::None);
    ProgrammingRun second(ip(), httpSettings());
    FirstPackage gates;
    const TestImage m3 = m3Image();
    const ProgrammingRun::Report refused =
        second.prepare({FirmwareInfo{"m3.hex", "", "Core 2", m3.memory(), nullptr}}, gates);
    EXPECT_EQ(refused.failure, ProgrammingRun::Failure::ControllerBusy);
    EXPECT_EQ(gates.stages, std::vector<ProgrammingRun::Stage>{ProgrammingRun::Stage::ProgrammingMode});
    EXPECT_NE(refused.reason.find("Controller " + ip().text() +
                                  " is already being programmed on this computer by process " +
                                  std::to_string(QCoreApplication::applicationPid())),
              std::string::npos)
        << refused.reason;
    first.reset();
    ProgrammingRun third(ip(), httpSettings());
    const ProgrammingRun::Report taken = third.requestProgrammingMode();
    EXPECT_EQ(taken.failure, ProgrammingRun::Failure::None) << taken.reason;
    EXPECT_TRUE(taken.reason.empty());
}

}  // namespace
