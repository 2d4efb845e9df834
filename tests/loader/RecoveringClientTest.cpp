// The recovering loader client against a scripted loopback loader that loses, damages and
// duplicates answers on purpose: what goes out again, what is taken as the answer, what is logged.
#include "link/AsioUdpDataChannel.h"
#include "link/C28DatagramChannel.h"
#include "link/PassDatagramChannel.h"
#include "loader/ConcertoLoaderClient.h"
#include "tests/loader/LoaderAnswers.h"
#include "tests/support/LoaderTimeout.h"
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
#include <vector>

using namespace loadertest;
using Brenlow::ConcertoLoader::ConcertoLoaderClient;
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
    LoaderTimeout answerTimeout{longAnswerMs};

    void SetUp() override { connect(false); }

    void connect(bool relayed)
    {
        auto udp = std::make_shared<AsioUdpDataChannel>("127.0.0.1", responder.port());
        std::shared_ptr<DatagramChannel> path = std::make_shared<PassDatagramChannel>(udp);
        if (relayed)
            path = std::make_shared<C28DatagramChannel>(path);
        // Answer time-outs far above the scheduling delays of a busy machine (and of Wine's
        // datagram server), so that nothing but the script loses an answer.
        ExchangePolicy policy = ExchangePolicy::recovering();
        policy.minAnswerMs = testsupport::runningUnderWine() ? 500 : 200;
        client = std::make_shared<ConcertoLoaderClient>(path, policy);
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
    std::shared_ptr<LoaderClient> client;
    bool viaRelay = false;
};

std::vector<Bytes> ok() { return {statusAnswer(0)}; }
std::vector<Bytes> silence() { return {}; }

TEST_F(RecoveringClient, LostAnswerOfARepeatableCommandIsRepeatedAndLoggedOnce)
{
    script([](const Bytes&, int earlier) { return earlier == 0 ? silence() : ok(); });
    LogCapture capture;
    EXPECT_TRUE(client->eraseSector(0x4000));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "Recovered eraseSector 00004000 (no answer): answered after 2 sends\n");
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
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

TEST_F(RecoveringClient, ExchangeUnansweredAfterItsSendsFailsAndSetsTheFlag)
{
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    EXPECT_FALSE(client->beginRamWrite());
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "ERROR: No answer to beginRamWrite after 8 send(s) (no answer x8)\n");
    EXPECT_EQ(commands(), std::vector<int>(8, 0));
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
        PieceCase{"RequestLost", false, erasedPiece, true, false, {6, 8, 6},
                  "Recovered programFlash 00208000 (request lost): programmed again\n"},
        PieceCase{"NeitherPieceNorErased", false, Bytes(16, 0x00), false, false, {6, 8, 8},
                  "programFlash 00208000: answer lost, the flash holds neither the piece nor erased bytes; "
                  "the block goes again\n"}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST_F(RecoveringClient, LostPieceAnswerWithUnreadableFlashFailsTheRun)
{
    script([](const Bytes&, int) { return silence(); });
    LogCapture capture;
    EXPECT_FALSE(client->programFlashChecked(0x20004000, 0x208000, 16, crcOf(piece)));
    EXPECT_TRUE(client->hasError());
    const std::vector<int> sent = commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 6), 1);
    EXPECT_EQ(capture.str(), "ERROR: No answer to getCrc 00208000 after 8 send(s) (no answer x8)\n");
}

TEST_F(RecoveringClient, LatePieceCrcThatFitsNeitherIsReadAgain)
{
    // The first CRC answer is a late one for some other range; the second tells the truth.
    script([](const Bytes& request, int earlier) {
        if (request[1] == 6)
            return earlier == 0 ? silence() : ok();
        return std::vector<Bytes>{crcAnswer(earlier == 0 ? 0x0BAD : crcOf(piece))};
    });
    LogCapture capture;
    EXPECT_TRUE(client->programFlashChecked(0x20004000, 0x208000, 16, crcOf(piece)));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(commands(), (std::vector<int>{6, 8, 8}));
    EXPECT_EQ(capture.str(), "Recovered programFlash 00208000 (no answer): the flash holds the piece\n");
}

// ---- commands that must not go twice are preceded by what makes them valid again ----

TEST_F(RecoveringClient, LostEndOfRamWriteWritesTheRamAgain)
{
    script([](const Bytes& request, int earlier) { return request[1] == 2 && earlier == 0 ? silence() : ok(); });
    LogCapture capture;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_TRUE(client->beginRamWrite());
    EXPECT_TRUE(client->writeRam(0x20004000, data, 4));
    EXPECT_TRUE(client->endRamWrite());
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(commands(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(capture.str(), "Recovered endRamWrite (no answer): sent again after beginRamWrite\n");
}

TEST_F(RecoveringClient, LostFinishOpensTheFlashAgainFirst)
{
    script([](const Bytes& request, int earlier) { return request[1] == 7 && earlier == 0 ? silence() : ok(); });
    EXPECT_TRUE(client->finishFlash());
    EXPECT_EQ(commands(), (std::vector<int>{7, 4, 7}));
    EXPECT_FALSE(client->hasError());
}

TEST_F(RecoveringClient, LostStartOfTheC28CoreResetsItFirst)
{
    script([](const Bytes& request, int earlier) { return request[1] == 19 && earlier == 0 ? silence() : ok(); });
    EXPECT_TRUE(client->startC28Core(0, true));
    EXPECT_EQ(commands(), (std::vector<int>{19, 20, 19}));
    EXPECT_FALSE(client->hasError());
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
    EXPECT_EQ(client->getDeviceInfo(100).devId, 255);
    EXPECT_EQ(commands().size(), 1u) << "a loader that is not there yet is asked once per poll";
    answering = true;
    ASSERT_TRUE(client->resetC28Core());
    EXPECT_EQ(client->getDeviceInfo(100).devId, 255);
    EXPECT_GT(commands().size(), 3u) << "an answering loader's lost answer is asked for again";
}

}  // namespace
