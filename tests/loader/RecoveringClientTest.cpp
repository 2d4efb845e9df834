// The recovering loader client against a scripted loopback loader that loses, damages and
// duplicates answers on purpose: what goes out again, what is taken as the answer, what is logged.
#include "link/AsioUdpDataChannel.h"
#include "loader/LoaderLink.h"
#include "tests/loader/LoaderAnswers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedResponder.h"
#include "tests/support/Wine.h"
#include "wire/Crc16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace loadertest;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::ScriptedResponder;

namespace {

constexpr int longAnswerMs = 1000;   // far above scheduling delays on a busy machine

uint16_t crcOf(const Bytes& bytes)
{
    return crc16(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

const Bytes piece(16, 0x5A);
const Bytes erasedPiece(16, 0xFF);

class RecoveringClient : public ::testing::Test {
protected:
    // A plain request's whole budget.
    int answerTimeoutMs = longAnswerMs;

    void SetUp() override { connect(false); }

    void connect(bool relayed, int minAnswerMs = testsupport::runningUnderWine() ? 400 : 200, int maxAnswerMs = 0)
    {
        // Answer time-outs far above the scheduling delays of a busy machine (and of Wine's
        // datagram server), so that nothing but the script loses an answer.
        ExchangePolicy policy = ExchangePolicy::recovering(answerTimeoutMs);
        policy.minAnswerMs = minAnswerMs;
        // A request the client has not measured yet waits this long before it goes again.
        policy.maxAnswerMs = maxAnswerMs > 0 ? maxAnswerMs : 2 * minAnswerMs;
        link = std::make_unique<LoaderLink>("127.0.0.1", policy, responder.port());
        client = link->client(relayed ? Core::C28 : Core::M3);
        viaRelay = relayed;
    }

    // The script sees the loader request (unwrapped on the relayed path) and how many requests of
    // its command came before it; its replies are wrapped again.
    using Script = std::function<std::vector<Bytes>(const Bytes& request, int earlier)>;
    void script(Script script)
    {
        auto counts = std::make_shared<std::vector<int>>(256, 0);
        const bool wrap = viaRelay;
        responder.setScript([script, counts, wrap](const Bytes& datagram) {
            const Bytes request = wrap ? unrelayed(datagram) : datagram;
            std::vector<Reply> replies;
            for (const Bytes& answer : script(request, (*counts)[request[1]]++))
                replies.push_back({wrap ? relayed(answer) : answer});
            return replies;
        });
    }

    // Commands of the requests the loader got, in order.
    std::vector<int> commands()
    {
        std::vector<int> list;
        for (const Bytes& datagram : responder.requests())
            list.push_back(viaRelay ? unrelayed(datagram)[1] : datagram[1]);
        return list;
    }

    ScriptedResponder responder;
    std::unique_ptr<LoaderLink> link;
    std::shared_ptr<LoaderClient> client;
    bool viaRelay = false;
};

std::vector<Bytes> ok() { return {statusAnswer(0)}; }
std::vector<Bytes> silence() { return {}; }

std::vector<Bytes> identity() { return {deviceInfoAnswer(2, 1, "x", 1)}; }

TEST_F(RecoveringClient, LostAnswerOfARepeatableCommandIsRepeatedAndLoggedOnce)
{
    script([](const Bytes&, int earlier) { return earlier == 0 ? silence() : ok(); });
    LogCapture capture;
    EXPECT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "Recovered writeRam 20004000 (no answer): answered after 2 sends\n");
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
}

// A late erase answer is not met with a second erase queued behind the first: a device-info
// request asks whether the device is idle, and only its answer first makes the erase go again.
TEST_F(RecoveringClient, SlowRequestIsRepeatedOnlyWhenTheDeviceProvesIdle)
{
    script([](const Bytes& request, int earlier) {
        if (request[1] == 10)
            return identity();
        return earlier == 0 ? silence() : ok();
    });
    LogCapture capture;
    EXPECT_TRUE(client->eraseSector(0x4000));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "Recovered eraseSector 00004000 (no answer): answered after 2 sends\n");
    EXPECT_EQ(commands(), (std::vector<int>{5, 10, 5}));

    // Busy: the answer comes after the loss time-out, the probes' answers after it.
    responder.setScript([](const Bytes& request) {
        if (request[1] == 10)
            return std::vector<Reply>{{deviceInfoAnswer(2, 1, "x", 1), 2 * longAnswerMs}};
        return std::vector<Reply>{{statusAnswer(0), longAnswerMs}};
    });
    const size_t before = commands().size();
    EXPECT_TRUE(client->eraseSector(0x8000));
    const std::vector<int> sent = commands();
    EXPECT_EQ(std::count(sent.begin() + long(before), sent.end(), 5), 1);
    EXPECT_EQ(capture.str(), "Recovered eraseSector 00004000 (no answer): answered after 2 sends\n");
}

// Once the link has lost anything, its datagrams differ from a single-shot client's anyway: a
// slow request whose answer is lost is probed after its measured time, not after the answer
// time-out, so a slow budget shorter than that time-out still holds the recovery.
TEST_F(RecoveringClient, SlowRequestAfterALossIsProbedAtItsMeasuredTime)
{
    ExchangePolicy policy = ExchangePolicy::recovering(4000);
    policy.minAnswerMs = testsupport::runningUnderWine() ? 400 : 200;
    policy.maxAnswerMs = 2 * policy.minAnswerMs;
    policy.slowBudgetMs = 3000;
    link = std::make_unique<LoaderLink>("127.0.0.1", policy, responder.port());
    client = link->client(Core::M3);
    script([](const Bytes& request, int earlier) {
        if (request[1] == 10)
            return identity();
        // The first RAM write's answer is lost, and the second erase's first one.
        const bool lost = (request[1] == 1 && earlier == 0) || (request[1] == 5 && earlier == 1);
        return lost ? silence() : ok();
    });
    LogCapture capture;
    ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
    ASSERT_TRUE(client->eraseSector(0x4000));
    const size_t before = commands().size();
    EXPECT_TRUE(client->eraseSector(0x8000)) << capture.str();
    EXPECT_FALSE(client->hasError());
    const std::vector<int> all = commands();
    EXPECT_EQ(std::vector<int>(all.begin() + long(before), all.end()), (std::vector<int>{5, 10, 5}));
}

TEST_F(RecoveringClient, DamagedAnswerIsRepeatedAtOnce)
{
    script([](const Bytes&, int earlier) { return earlier == 0 ? std::vector<Bytes>{corrupted(statusAnswer(0))} : ok(); });
    LogCapture capture;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->initFlash());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(longAnswerMs));
    EXPECT_EQ(capture.str(), "Recovered initFlash (damaged answer): answered after 2 sends\n");
}

TEST_F(RecoveringClient, DeviceErrorStillSetsTheFlagAndIsNotRepeated)
{
    script([](const Bytes&, int) { return std::vector<Bytes>{statusAnswer(9, 0x4000)}; });
    LogCapture capture;
    EXPECT_TRUE(client->eraseSector(0x4000));
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "ERROR : ERR_FLASH_ERASE (00004000)\n");
    EXPECT_EQ(commands().size(), 1u);
}

// Given up only when the whole answer time-out has passed, never after a count of sends; the
// operation fails, and the sticky flag is left to device errors (a later step may prove it done).
TEST_F(RecoveringClient, ExchangeUnansweredWithinItsBudgetFailsWithoutTheFlag)
{
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->writeRam(0x20004000, piece.data(), 16));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(longAnswerMs));
    EXPECT_LT(took, std::chrono::milliseconds(longAnswerMs + 500));
    EXPECT_FALSE(client->hasError());
    const size_t sends = commands().size();
    EXPECT_EQ(capture.str(), "ERROR: No answer to writeRam 20004000 after " + std::to_string(sends)
                                 + " send(s) (no answer x" + std::to_string(sends) + ")\n");
    EXPECT_EQ(client->takeFailureCause(), "No answer to writeRam 20004000 after " + std::to_string(sends) +
                                              " send(s) (no answer x" + std::to_string(sends) + ")");
}

// A busy machine's late answers cost repeats, never the exchange: an answer that comes after the
// loss time-out but within the budget is taken.
TEST_F(RecoveringClient, LateAnswersWithinTheBudgetAreTaken)
{
    responder.setScript([](const Bytes&) { return std::vector<Reply>{{statusAnswer(0), longAnswerMs * 3 / 4}}; });
    LogCapture capture;
    EXPECT_TRUE(client->eraseSector(0x4000) && client->writeRam(0x20004000, piece.data(), 16));
    EXPECT_FALSE(client->hasError()) << capture.str();
}

TEST_F(RecoveringClient, StaleAnswersOfAnotherKindAreSkipped)
{
    // A duplicated status and a late device-info answer arrive before the CRC answer.
    script([](const Bytes& request, int) {
        if (request[1] == 8)
            return std::vector<Bytes>{statusAnswer(0), deviceInfoAnswer(2, 1, "x", 1), crcAnswer(0x1234)};
        return std::vector<Bytes>{crcAnswer(0x4321), statusAnswer(0)};
    });
    LogCapture capture;
    EXPECT_EQ(client->getCrc(0x1000, 16), 0x1234);
    EXPECT_TRUE(client->lastCrcReceived());
    EXPECT_TRUE(client->endRamWrite());
    EXPECT_EQ(commands(), (std::vector<int>{8, 2}));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "");
}

TEST_F(RecoveringClient, ErrorStatusStillAnswersACrcRequest)
{
    script([](const Bytes&, int) { return std::vector<Bytes>{statusAnswer(7, 0x1000)}; });
    LogCapture capture;
    EXPECT_EQ(client->getCrc(0x1000, 16), 0xFFFF);
    EXPECT_FALSE(client->lastCrcReceived());
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "ERROR : ERR_INVALID_ADDRESS (00001000)\nERROR: Can't recv crc\n");
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(RecoveringClient, LateM3StatusOnTheRelayedPathIsSkipped)
{
    connect(true);
    // The M3 loader's own success status looks like a relay error with code 0.
    responder.setScript([](const Bytes& datagram) {
        const uint8_t command = unrelayed(datagram)[1];
        if (command == 8)
            return std::vector<Reply>{{statusAnswer(0, 0, 0xFF)}, {crcAnswer(0x5555)}, {relayed(crcAnswer(0x1234))}};
        return std::vector<Reply>{{relayed(statusAnswer(0))}};
    });
    LogCapture capture;
    EXPECT_EQ(client->getCrc(0x13B800, 16), 0x1234);
    EXPECT_TRUE(client->initFlash());
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(responder.requests().size(), 2u);
    EXPECT_EQ(capture.str(), "");
}

// ---- a programFlash whose answer was lost is never repeated blind ----

struct PieceCase {
    const char* name;
    bool relayed;
    Bytes flashAfterLoss;       // what the flash holds when the first answer is lost
    bool result;
    bool errorFlag;
    std::vector<int> commands;  // 6 programFlash, 8 getCrc
    std::string log;
};
void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

class LostPieceAnswer : public RecoveringClient, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(LostPieceAnswer, FlashCrcDecides)
{
    const PieceCase& c = GetParam();
    connect(c.relayed);
    const Bytes flash = c.flashAfterLoss;
    script([flash](const Bytes& request, int earlier) {
        if (request[1] == 6)
            return earlier == 0 ? silence() : ok();
        return std::vector<Bytes>{crcAnswer(crcOf(flash))};
    });
    LogCapture capture;
    EXPECT_EQ(client->programFlashChecked(0x20004000, 0x208000, 16, crcOf(piece)), c.result);
    EXPECT_EQ(client->hasError(), c.errorFlag);
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(capture.str(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    RecoveringClient, LostPieceAnswer,
    ::testing::Values(
        PieceCase{"CarriedOut", false, piece, true, false, {6, 8},
                  "Recovered programFlash 00208000 (no answer): the flash holds the piece\n"},
        PieceCase{"CarriedOutRelayed", true, piece, true, false, {6, 8},
                  "Recovered programFlash 00208000 (no answer): the flash holds the piece\n"},
        // Erased flash reads alike everywhere: after a loss, three reads in a row say so before
        // the piece goes again.
        PieceCase{"RequestLost", false, erasedPiece, true, false, {6, 8, 8, 8, 8, 6},
                  "Recovered programFlash 00208000 (request lost): programmed again\n"},
        // Where answers are in doubt, "neither" needs two reads in a row that say so.
        PieceCase{"NeitherPieceNorErased", false, Bytes(16, 0x00), false, false, {6, 8, 8, 8},
                  "programFlash 00208000: answer lost, the flash holds neither the piece nor erased bytes; "
                  "the block goes again\n"}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST_F(RecoveringClient, LostPieceAnswerWithUnreadableFlashFails)
{
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    EXPECT_FALSE(client->programFlashChecked(0x20004000, 0x208000, 16, crcOf(piece)));
    const std::vector<int> sent = commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 6), 1);
    const size_t reads = size_t(std::count(sent.begin(), sent.end(), 8));
    EXPECT_EQ(capture.str(), "ERROR: No answer to getCrc 00208000 after " + std::to_string(reads)
                                 + " send(s) (no answer x" + std::to_string(reads) + ")\n");
}

TEST_F(RecoveringClient, LatePieceCrcThatFitsNeitherIsReadAgain)
{
    // The first CRC answer is a late one for some other range; the next two agree on the truth.
    script([](const Bytes& request, int earlier) {
        if (request[1] == 6)
            return earlier == 0 ? silence() : ok();
        return std::vector<Bytes>{crcAnswer(earlier == 0 ? 0x0BAD : crcOf(piece))};
    });
    LogCapture capture;
    EXPECT_TRUE(client->programFlashChecked(0x20004000, 0x208000, 16, crcOf(piece)));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(commands(), (std::vector<int>{6, 8, 8, 8}));
    EXPECT_EQ(capture.str(), "Recovered programFlash 00208000 (no answer): the flash holds the piece\n");
}

// ---- a loader that keeps state: what a repeat meets tells what became of the first copy ----

struct StatefulCase {
    const char* name;
    int command;
    std::function<bool(LoaderClient&)> call;
    uint32_t repeatAnswer;      // what a stateful loader answers the repeat: its state error, or 0
    bool result;
    bool errorFlag;
    std::string log;
};
void PrintTo(const StatefulCase& c, std::ostream* out) { *out << c.name; }

class LostFirstAnswer : public RecoveringClient, public ::testing::WithParamInterface<StatefulCase> {};

TEST_P(LostFirstAnswer, RepeatIsJudgedByTheLoadersState)
{
    const StatefulCase& c = GetParam();
    const uint32_t repeatAnswer = c.repeatAnswer;
    script([repeatAnswer](const Bytes& request, int earlier) {
        if (request[1] == 10)
            return identity();
        return earlier == 0 ? silence() : std::vector<Bytes>{statusAnswer(repeatAnswer)};
    });
    LogCapture capture;
    EXPECT_EQ(c.call(*client), c.result);
    EXPECT_EQ(client->hasError(), c.errorFlag);
    // Slow requests (erase, flash init and finish) go again after the device proved idle.
    const bool slow = c.command == 4 || c.command == 5 || c.command == 7;
    const std::vector<int> expected =
        slow ? std::vector<int>{c.command, 10, c.command} : std::vector<int>{c.command, c.command};
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(capture.str(), c.log);
}

const std::string stateShows = "): the loader's state shows the first copy was carried out (";

INSTANTIATE_TEST_SUITE_P(
    RecoveringClient, LostFirstAnswer,
    ::testing::Values(
        StatefulCase{"BeginFindsTheSessionOpen", 0, [](LoaderClient& c) { return c.beginRamWrite(); }, 4, true, false,
                     "Recovered beginRamWrite (no answer" + stateShows + "ERR_INVALID_STATE)\n"},
        StatefulCase{"EndFindsNoSession", 2, [](LoaderClient& c) { return c.endRamWrite(); }, 4, true, false,
                     "Recovered endRamWrite (no answer" + stateShows + "ERR_INVALID_STATE)\n"},
        StatefulCase{"EndWhoseRequestWasLost", 2, [](LoaderClient& c) { return c.endRamWrite(); }, 0, true, false,
                     "Recovered endRamWrite (no answer): answered after 2 sends\n"},
        StatefulCase{"InitFindsTheFlashOpen", 4, [](LoaderClient& c) { return c.initFlash(); }, 4, true, false,
                     "Recovered initFlash (no answer" + stateShows + "ERR_INVALID_STATE)\n"},
        StatefulCase{"FinishFindsTheFlashClosed", 7, [](LoaderClient& c) { return c.finishFlash(); }, 8, true, false,
                     "Recovered finishFlash (no answer" + stateShows + "ERR_FLASH_INIT)\n"},
        StatefulCase{"ResetFindsTheCoreHeld", 20, [](LoaderClient& c) { return c.resetC28Core(); }, 4, true, false,
                     "Recovered resetC28Core (no answer" + stateShows + "ERR_INVALID_STATE)\n"},
        StatefulCase{"StartFindsTheCoreReleased", 19, [](LoaderClient& c) { return c.startC28Core(0, true); }, 5, true,
                     false, "Recovered startC28Core 00000000 (no answer" + stateShows + "ERR_INVALID_NEW_STATE)\n"},
        StatefulCase{"UnlockFindsItUnlocked", 14, [](LoaderClient& c) { return c.disableWriteProtection(0); }, 4,
                     true, false, "Recovered disableWriteProtection (no answer" + stateShows + "ERR_INVALID_STATE)\n"},
        // What a repeat does not explain is the device's error, as always.
        StatefulCase{"EraseErrorOnTheRepeat", 5, [](LoaderClient& c) { return c.eraseSector(0x4000); }, 9, true, true,
                     "Recovered eraseSector 00004000 (no answer): answered after 2 sends\n"
                     "ERROR : ERR_FLASH_ERASE (00000000)\n"},
        StatefulCase{"WriteFindsNoSession", 1, [](LoaderClient& c) { return c.writeRam(0x20004000, piece.data(), 16); },
                     4, true, true,
                     "Recovered writeRam 20004000 (no answer): answered after 2 sends\n"
                     "ERROR : ERR_INVALID_STATE (00000000)\n"}),
    [](const ::testing::TestParamInfo<StatefulCase>& info) { return std::string(info.param.name); });

// A state error that answers the first copy is the device's error: nothing explains it.
TEST_F(RecoveringClient, StateErrorOnTheFirstCopyIsADeviceError)
{
    script([](const Bytes&, int) { return std::vector<Bytes>{statusAnswer(4)}; });
    LogCapture capture;
    EXPECT_TRUE(client->beginRamWrite());
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "ERROR : ERR_INVALID_STATE (00000000)\n");
}

// After a begin or end that went unanswered, the session's state is unknown: the next begin is
// preceded by an end, which a stateful loader answers with success or its state error.
TEST_F(RecoveringClient, UnansweredEndLeavesTheNextBeginToCloseTheSessionFirst)
{
    answerTimeoutMs = 300;
    connect(false);
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    EXPECT_FALSE(client->endRamWrite());
    const size_t before = commands().size();
    script([](const Bytes& request, int) { return std::vector<Bytes>{statusAnswer(request[1] == 2 ? 4 : 0)}; });
    EXPECT_TRUE(client->beginRamWrite());
    EXPECT_FALSE(client->hasError()) << capture.str();
    // The end may go twice: the unanswered end's own answer may still come, so its state error
    // is confirmed by a second one.
    const std::vector<int> all = commands();
    const std::vector<int> sent(all.begin() + long(before), all.end());
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), 0);
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end() - 1, [](int command) { return command == 2; }));
    EXPECT_NE(capture.str().find("RAM write session closed before a new one (ERR_INVALID_STATE)\n"),
              std::string::npos)
        << capture.str();
}

// ---- answers that may belong to an earlier request ----

// Copies of a state error that no count knows of (the device sent them twice, late) meet the
// next request: on a link that has shown such answers it is asked again once the link has
// settled, rather than failed on another request's refusal.
TEST_F(RecoveringClient, LateCopiesOfAnEarlierStateErrorDoNotFailTheNextRequest)
{
    // Room for a loss time-out, the settling (up to the ceiling, twice the floor) and the send after.
    answerTimeoutMs = 4 * longAnswerMs;
    connect(false);
    auto begins = std::make_shared<std::atomic<int>>(0);
    responder.setScript([begins](const Bytes& request) {
        if (request[1] == 8)
            return std::vector<Reply>{{crcAnswer(0x1234)}, {crcAnswer(0x1234), 5}};
        if (request[1] == 0)
            return ++*begins == 1 ? std::vector<Reply>{}
                                 : std::vector<Reply>{{statusAnswer(4)}, {statusAnswer(4), 30}, {statusAnswer(4), 40}};
        return std::vector<Reply>{{statusAnswer(0), 60}};
    });
    LogCapture capture;
    // The link shows that it duplicates: a CRC answer comes twice.
    ASSERT_EQ(client->getCrc(0x208000, 16), 0x1234);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(client->beginRamWrite());
    EXPECT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
    EXPECT_FALSE(client->hasError()) << capture.str();
    EXPECT_EQ(capture.str().find("ERROR"), std::string::npos) << capture.str();
}

// A state error that meets the first copy of a status request where answers are in doubt may be
// a late refusal of an earlier repeat (one the settle after it did not outlast): the copy's own
// answer still comes, and the request is asked again. Where nothing comes after it, the refusal
// was the copy's own: the device's error, not a reason to repeat (a repeat's state error would
// pass for the first copy done).
TEST_F(RecoveringClient, StateErrorOnTheFirstCopyWhereAnswersAreInDoubtIsItsOwnUnlessAnAnswerFollows)
{
    answerTimeoutMs = 4 * longAnswerMs;
    for (const bool ownAnswerFollows : {true, false}) {
        SCOPED_TRACE(ownAnswerFollows ? "an earlier refusal, then the copy's own answer" : "the copy's own refusal");
        connect(false);
        script([ownAnswerFollows](const Bytes& request, int earlier) {
            if (request[1] == 1)
                return earlier == 0 ? silence() : ok();
            if (earlier > 0)
                return ok();
            return ownAnswerFollows ? std::vector<Bytes>{statusAnswer(4, 0x4000), statusAnswer(0)}
                                    : std::vector<Bytes>{statusAnswer(4)};
        });
        LogCapture capture;
        ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));   // a loss: answers in doubt
        client->settleLink();                                         // no copy counted as owed
        const size_t before = commands().size();
        const bool begun = client->beginRamWrite();
        const std::vector<int> all = commands();
        const std::vector<int> sent(all.begin() + long(before), all.end());
        if (ownAnswerFollows) {
            EXPECT_TRUE(begun) << capture.str();
            EXPECT_FALSE(client->hasError());
            EXPECT_EQ(capture.str().find("ERROR"), std::string::npos) << capture.str();
            EXPECT_EQ(sent, (std::vector<int>{0, 0}));
        } else {
            EXPECT_TRUE(client->hasError());
            EXPECT_NE(capture.str().find("ERROR : ERR_INVALID_STATE (00000000)\n"), std::string::npos) << capture.str();
            EXPECT_EQ(sent, (std::vector<int>{0}));
        }
    }
}

// A link that duplicates can hand a late copy of an earlier answer to a begin whose request was
// lost before it has shown any doubt: the write then finds no session, which is opened again.
TEST_F(RecoveringClient, WriteThatFindsNoSessionOpensItAgainBeforeAnyDoubt)
{
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto begins = std::make_shared<std::atomic<int>>(0);
    auto writes = std::make_shared<std::atomic<int>>(0);
    responder.setScript([open, begins, writes](const Bytes& request) {
        if (request[1] == 0) {
            if (++*begins == 1)
                return std::vector<Reply>{};   // lost: no session
            *open = true;
            return std::vector<Reply>{{statusAnswer(0)}};
        }
        if (request[1] == 2) {
            const bool was = open->exchange(false);
            return std::vector<Reply>{{statusAnswer(was ? 0 : 4)}};
        }
        // The first write (before any session) is answered twice, the copy late.
        if (++*writes == 1)
            return std::vector<Reply>{{statusAnswer(0)}, {statusAnswer(0), 40}};
        return std::vector<Reply>{{statusAnswer(*open ? 0 : 4, 0x20004000)}};
    });
    LogCapture capture;
    ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
    ASSERT_TRUE(client->beginRamWrite());   // the late copy taken for its answer
    EXPECT_TRUE(client->writeRam(0x20004000, piece.data(), 16)) << capture.str();
    EXPECT_TRUE(client->endRamWrite()) << capture.str();
    EXPECT_FALSE(client->hasError()) << capture.str();
    EXPECT_EQ(begins->load(), 2);
    EXPECT_NE(capture.str().find("writeRam 20004000: no RAM write session open"), std::string::npos) << capture.str();
}

// A copy counted as owed whose answer could no longer come (longer ago than a settle waits)
// explains no state error: the repeat's refusal shows the first copy done at once, rather than
// being taken for that copy's answer and asked once more.
TEST_F(RecoveringClient, CopiesOwedLongAgoDoNotTakeARepeatsStateError)
{
    auto begins = std::make_shared<std::atomic<int>>(0);
    script([begins](const Bytes& request, int earlier) {
        if (request[1] == 1)
            return earlier == 0 ? silence() : ok();   // a lost request: its copy is never answered
        return ++*begins == 1 ? silence() : std::vector<Bytes>{statusAnswer(4)};
    });
    LogCapture capture;
    ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
    // Longer than the settle's quiet time: four of the measured round trips, at most the ceiling.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * longAnswerMs));
    EXPECT_TRUE(client->beginRamWrite()) << capture.str();
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(begins->load(), 2) << capture.str();
}

// An erase refused because the last RAM write's session is still open (a late answer was taken
// for its end) closes the session and goes again, where answers are in doubt; on a clean link the
// refusal is the device's error.
TEST_F(RecoveringClient, EraseRefusedWhileTheSessionIsStillOpenClosesItWhereAnswersAreInDoubt)
{
    answerTimeoutMs = 4 * longAnswerMs;
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "after a loss" : "clean link");
        connect(false);
        auto open = std::make_shared<std::atomic<bool>>(true);
        script([open, lossy](const Bytes& request, int earlier) {
            switch (request[1]) {
            case 10: return identity();
            case 1: return lossy && earlier == 0 ? silence() : ok();
            case 2: return std::vector<Bytes>{statusAnswer(open->exchange(false) ? 0 : 4)};
            default: return std::vector<Bytes>{*open ? statusAnswer(4, 0x8000) : statusAnswer(0)};
            }
        });
        LogCapture capture;
        ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
        const size_t before = commands().size();
        const bool erased = client->eraseSector(0x8000);
        const std::vector<int> all = commands();
        const std::vector<int> sent(all.begin() + long(before), all.end());
        if (lossy) {
            EXPECT_TRUE(erased) << capture.str();
            EXPECT_FALSE(client->hasError());
            EXPECT_EQ(sent.back(), 5);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), 2), 1);
            EXPECT_NE(capture.str().find("eraseSector 00008000 refused (ERR_INVALID_STATE): RAM write session closed "
                                         "(ERR_OK), erased again\n"),
                      std::string::npos)
                << capture.str();
        } else {
            EXPECT_TRUE(client->hasError());
            EXPECT_EQ(sent, std::vector<int>{5});
            EXPECT_EQ(capture.str(), "ERROR : ERR_INVALID_STATE (00008000)\n");
        }
    }
}

// A CRC that contradicts the caller's on a link that has shown late answers is read again after
// the link settles, until two reads agree; on a clean link it is taken as it comes.
TEST_F(RecoveringClient, ContradictingCrcIsReadAgainOnlyWhereAnswersAreInDoubt)
{
    const uint16_t truth = crcOf(piece);
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "after a loss" : "clean link");
        connect(false);
        script([truth, lossy](const Bytes& request, int earlier) {
            if (request[1] == 1)
                return lossy && earlier == 0 ? silence() : ok();
            return std::vector<Bytes>{crcAnswer(earlier == 0 ? 0x0BAD : truth)};
        });
        LogCapture capture;
        const size_t before = commands().size();
        ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
        const uint16_t crc = client->getCrcExpecting(0x208000, 16, truth);
        EXPECT_TRUE(client->lastCrcReceived());
        const std::vector<int> all = commands();
        const long reads = std::count(all.begin() + long(before), all.end(), 8);
        if (lossy) {
            EXPECT_EQ(crc, truth);
            EXPECT_EQ(reads, 3) << "the contradiction, then two reads that agree";
            EXPECT_NE(capture.str().find("getCrc 00208000 contradicts the expected"), std::string::npos)
                << capture.str();
        } else {
            EXPECT_EQ(crc, 0x0BAD);
            EXPECT_EQ(reads, 1);
        }
    }
}

// An answer that was late, not lost, is learnt from: its repeat's answer, found later, shows the
// repeat was not needed, and a later request as slow is waited for instead of sent again, also
// after quick ones have brought the measured time down.
TEST_F(RecoveringClient, RepeatsFoundNotNeededMakeLateAnswersWaitedFor)
{
    // The late answers come far beyond any loss time-out a busy machine's quick round trips give,
    // and well within the ceiling, so that only learning can make the client wait for them.
    constexpr int lateMs = 150;
    connect(false, 20, 1000);
    auto writes = std::make_shared<std::atomic<int>>(0);
    auto late = std::make_shared<std::atomic<bool>>(false);
    responder.setScript([writes, late](const Bytes& request) {
        if (request[1] != 1)
            return std::vector<Reply>{{crcAnswer(0x1234)}};
        ++*writes;
        // Only the first copy of a late write is late; a repeat is answered at once.
        return std::vector<Reply>{{statusAnswer(0), late->exchange(false) ? lateMs : 0}};
    });
    for (int quick = 0; quick < 8; ++quick)   // quick round trips measured: the loss time-out is its floor
        ASSERT_EQ(client->getCrc(0x208000, 16), 0x1234);
    // A host that keeps answering late: each repeat found not needed raises the loss time-out
    // (at most doubling it, so that one stall alone does not slow every later loss), until the
    // late answer is waited for instead of repeated.
    std::vector<int> sends;
    for (int round = 0; round < 10 && (sends.empty() || sends.back() != 1); ++round) {
        const int before = writes->load();
        *late = true;
        ASSERT_TRUE(client->writeRam(0x20004000, piece.data(), 16));
        // The responder answers in turn: the copies behind the late one reach it only now.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * lateMs));
        sends.push_back(writes->load() - before);
        ASSERT_EQ(client->getCrc(0x208000, 16), 0x1234);
    }
    ASSERT_GE(sends.size(), 2u) << "the first late answer was waited for: nothing to learn from";
    EXPECT_GE(sends.front(), 2);
    EXPECT_EQ(sends.back(), 1) << "a late answer is still repeated after " << sends.size() << " found not needed";
    EXPECT_GE(client->spuriousRepeats(), 1);
    EXPECT_FALSE(client->hasError());
}

// A start that the loader obeys leaves silence on the relayed path: the wait for a refusal logs
// nothing, while a refusal that comes is the device's error.
TEST_F(RecoveringClient, StartWaitIsQuietUnlessARefusalComes)
{
    connect(true);
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    EXPECT_TRUE(client->startProgram(0x13B900));
    EXPECT_EQ(capture.str(), "");
    script([](const Bytes&, int) { return std::vector<Bytes>{statusAnswer(16, 0x13B900)}; });
    EXPECT_FALSE(client->startProgram(0x13B900));
    EXPECT_EQ(capture.str(), "ERROR : ERR_INVALID_START_ADDRESS (0013b900)\n");
}

// ---- device information: silence before the first answer is no loss ----

TEST_F(RecoveringClient, DeviceInfoIsRepeatedOnlyOnceTheLoaderHasAnswered)
{
    std::atomic<bool> answering{false};
    script([&answering](const Bytes& request, int) {
        if (!answering)
            return silence();
        if (request[1] == 10)
            return std::vector<Bytes>{};
        return ok();
    });
    connect(false, 5);
    EXPECT_EQ(client->getDeviceInfo(100).devId, 255);
    EXPECT_EQ(commands().size(), 1u) << "a loader that is not there yet is asked once per poll";
    answering = true;
    ASSERT_TRUE(client->resetC28Core());
    EXPECT_EQ(client->getDeviceInfo(100).devId, 255);
    EXPECT_GT(commands().size(), 3u) << "an answering loader's lost answer is asked for again";
}

}  // namespace
