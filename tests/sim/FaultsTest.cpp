// Every fault option of the simulator, seen through the tool's loader client.

#include "tests/sim/SimFixture.h"

#include <functional>
#include <thread>

using namespace simtest;

namespace {
// Matches may overlap, because the search resumes one character after each hit: "aa" in "aaa"
// counts 2.
long countOf(const std::string& text, const std::string& what)
{
    long n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
}  // namespace

// Both calls fail because no answer comes, and the flash file shows that the erase did not run
// either. The M3 flash starts at 0x200000, so sector 0x204000 is at file offset 0x4000. Each
// client call sends its request once, hence exactly two journal entries.
TEST_F(SimFixture, DroppedRequestsAreNeverCarriedOut)
{
    startSim({"--drop-requests", "1"});
    EXPECT_FALSE(m3->initFlash());
    EXPECT_FALSE(m3->eraseSector(0x204000));
    sim->kill();
    const std::vector<uint8_t> flash = flashFile("m3");
    EXPECT_NE(flash[0x4000], 0xFF) << "the factory application must still be there";
    EXPECT_EQ(countOf(journal(), "request dropped"), 2);
}

// Counterpart of the dropped-request test: the client sees the same failures, yet the erase took
// place. All 16 KB of the sector, file offsets 0x4000 to 0x7FFF, must read 0xFF.
TEST_F(SimFixture, DroppedAnswersFollowCarriedOutRequests)
{
    startSim({"--drop-answers", "1"});
    EXPECT_FALSE(m3->initFlash());
    EXPECT_FALSE(m3->eraseSector(0x204000));
    EXPECT_TRUE(m3->hasError());
    sim->kill();
    const std::vector<uint8_t> flash = flashFile("m3");
    EXPECT_TRUE(std::all_of(flash.begin() + 0x4000, flash.begin() + 0x8000, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(SimFixture, CorruptedAnswersFailTheirCrc)
{
    startSim({"--corrupt-answers", "1"});
    // A devId of 255 is how the client reports that it got no usable answer; these tests rely on
    // it wherever an exchange is meant to fail.
    EXPECT_EQ(m3->getDeviceInfo(500).devId, 255);
    EXPECT_NE(log.str().find("ERROR: CRC mismatch on recv devid"), std::string::npos) << log.str();
}

TEST_F(SimFixture, FractionalFaultsAreRepeatableWithTheSameSeed)
{
    // Runs one fresh simulator and turns 16 requests into a string, 'x' for a lost answer and '.'
    // for a received one, so that two runs can be compared as a whole.
    auto outcomes = [&](const std::string& seed) {
        startSim({"--drop-answers", "0.5", "--seed", seed});
        std::string result;
        for (int i = 0; i < 16; ++i)
            result += m3->getDeviceInfo(150).devId == 255 ? 'x' : '.';
        sim->stop();
        return result;
    };
    const std::string first = outcomes("7");
    EXPECT_EQ(outcomes("7"), first);
    // Without these two checks a fault that fires on no request, or on every one, would pass as
    // repeatable.
    EXPECT_NE(first.find('x'), std::string::npos);
    EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(SimFixture, DuplicatedAnswersLeaveASecondDatagramBehind)
{
    startSim({"--duplicate-answers", "1"});
    ASSERT_TRUE(m3->initFlash());
    // initFlash takes the first copy of the answer. The pause lets the second reach the socket
    // before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(udp->discardPending(), 1);
}

TEST_F(SimFixture, DelayedAnswersMissAShortTimeOut)
{
    startSim({"--delay-ms", "400"});
    EXPECT_EQ(m3->getDeviceInfo(100).devId, 255);
    // The first request gave up after 100 ms while its answer was still some 300 ms away. Waiting
    // here lets that answer come in before the next request goes out, whose 2000 ms limit is well
    // above the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(m3->getDeviceInfo(2000).devId, 2);
}

TEST_F(SimFixture, EveryNthAnswerArrivesAfterTheTimeOut)
{
    // Only the second of the three requests gets a late answer. It times out after the fixture's
    // 1000 ms, the third is then sent and answered, and the late datagram lands at about 1500 ms.
    // The pause of 800 ms carries the test to about 1800 ms, when exactly one datagram is waiting.
    startSim({"--late-every", "2", "--late-ms", "1500"});
    EXPECT_TRUE(m3->initFlash());
    EXPECT_FALSE(m3->initFlash());
    EXPECT_TRUE(m3->initFlash());
    // The third call succeeded, but the error flag stays set from the second until the clients are
    // replaced.
    EXPECT_TRUE(m3->hasError());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(udp->discardPending(), 1) << "the late answer arrives after all";
    EXPECT_NE(journal().find("\"note\":\"late\""), std::string::npos);
}

TEST_F(SimFixture, InjectedErrorsHitTheirCommandCountTimes)
{
    // The first option makes two M3 erases fail and lets the third pass. The second is aimed at
    // the C28 loader and shows up at its program command.
    startSim({"--error-on", "5:9:2", "--error-on", "c28:6:12"});
    ASSERT_TRUE(m3->initFlash());
    // The call returns true although the erase fails: the result says that an answer arrived,
    // while hasError() and the log tell what the answer said.
    EXPECT_TRUE(m3->eraseSector(0x208000));
    EXPECT_TRUE(m3->eraseSector(0x208000));
    EXPECT_EQ(countOf(log.str(), "ERROR : ERR_FLASH_ERASE (00208000)"), 2) << log.str();
    // Clears the client's error flag but leaves the simulator running, so its count of injected
    // errors carries on. startC28Loader() below also insists on an M3 client without errors.
    reconnect();
    EXPECT_TRUE(m3->eraseSector(0x208000));
    EXPECT_FALSE(m3->hasError()) << log.str();

    startC28Loader();
    ASSERT_TRUE(c28->initFlash());
    ASSERT_TRUE(c28->eraseSector(0x104000));
    ASSERT_TRUE(c28->programFlash(0x8000, 0x104000, 16));
    EXPECT_NE(log.str().find("ERROR : ERR_FLASH_PROGRAM (00000000)"), std::string::npos) << log.str();
    // The trailing space keeps ERR_FLASH_PROGRAM_VERIFY from being counted as well.
    EXPECT_EQ(countOf(log.str(), "ERR_FLASH_PROGRAM "), 1);
}

TEST_F(SimFixture, StopAfterLeavesTheLoaderSilent)
{
    // The count covers client requests only, so starting and connecting must not use any up. The
    // fourth request goes unanswered while the process lives on, unlike after a power loss.
    startSim({"--stop-after", "3"});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m3->getDeviceInfo(500).devId, 2);
    EXPECT_EQ(m3->getDeviceInfo(500).devId, 255);
    EXPECT_TRUE(sim->running());
}

TEST_F(SimFixture, PowerLossEndsTheProcessAfterCarryingOutTheRequest)
{
    startSim({"--power-loss-after", "3"});
    ASSERT_TRUE(m3->initFlash());
    ASSERT_TRUE(m3->eraseSector(0x210000));
    // This is the third request. Its sector is erased, as the flash file shows below, but the
    // process ends before an answer is sent.
    EXPECT_FALSE(m3->eraseSector(0x204000));
    EXPECT_EQ(sim->waitForExit(2000), 137);
    const std::vector<uint8_t> flash = flashFile("m3");
    EXPECT_TRUE(std::all_of(flash.begin() + 0x4000, flash.begin() + 0x8000, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(SimFixture, RealisticTimingMakesAnEraseTakeMilliseconds)
{
    LoaderTimeout wornSector{6000};  // a worn sector takes up to 4 s
    startSim({"--timing", "realistic"});
    ASSERT_TRUE(m3->initFlash());
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(m3->eraseSector(0x208000));
    // Only a lower bound is checked, so a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

// Sleeps overshoot and the device settles that on later operations; it must never end up
// faster than the time it reports to have modelled.
TEST_F(SimFixture, RealisticTimingTakesAtLeastTheModelledTime)
{
    LoaderTimeout wornSector{6000};
    startSim({"--timing", "realistic"});
    // Taken before the first request, so that the time of each modelled operation falls inside the
    // measured span.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(m3->initFlash());
    ASSERT_TRUE(m3->eraseSector(0x208000));
    const std::vector<uint8_t> data = pattern(1024, 3);
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, 0x208000, data, 1), crc16(data.data(), 1024));
    // Read before stop(), so that the time for shutting down does not count as elapsed and hide a
    // device that ran too fast.
    const double elapsedMicros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
    sim->stop();
    const double modelledMicros = state()["timing"].toObject()["modelledMicros"].toDouble();
    // One erase of at least 30000 microseconds plus 1024 / 16 = 64 program pieces of at least 40
    // each, 32560 in all.
    EXPECT_GE(modelledMicros, 30000 + 64 * 40);
    EXPECT_GE(elapsedMicros, modelledMicros);
}

TEST_F(SimFixture, StrictFlashRefusesASecondProgramWithinOneErase)
{
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        // Each mode gets its own directory, so the strict run does not start from the flash the
        // lenient run left.
        stateDir = strict ? "strict" : "lenient";
        startSim(strict ? std::vector<std::string>{"--strict-flash"} : std::vector<std::string>{});
        const std::vector<uint8_t> data = pattern(32, 3);
        ASSERT_TRUE(m3->initFlash());
        ASSERT_TRUE(m3->eraseSector(0x208000));
        ASSERT_TRUE(m3->beginRamWrite());
        ASSERT_TRUE(m3->writeRam(0x20004000, data.data(), 32));
        ASSERT_TRUE(m3->endRamWrite());
        ASSERT_TRUE(m3->programFlash(0x20004000, 0x208000, 16));
        EXPECT_FALSE(m3->hasError()) << log.str();
        // The same bytes again, and a piece overlapping the first with the same bytes: what
        // lenient flash takes without complaint.
        EXPECT_TRUE(m3->programFlash(0x20004000, 0x208000, 16));
        // Source and target both move by 8, so flash bytes 0x208008 to 0x20800F get the values
        // they already hold and 0x208010 to 0x208017 are programmed for the first time. The RAM
        // side stays within the 32 bytes written above.
        EXPECT_TRUE(m3->programFlash(0x20004008, 0x208008, 16));
        EXPECT_EQ(m3->hasError(), strict) << log.str();
        EXPECT_EQ(log.str().find("ERROR : ERR_FLASH_PROGRAM (00208008)") != std::string::npos, strict) << log.str();
        // Erasing makes the location programmable again.
        ASSERT_TRUE(m3->eraseSector(0x208000));
        // In the strict run the error flag is still set from the refusals, so the last check needs
        // fresh clients. Flash stays initialised, since that state belongs to the simulator.
        reconnect();
        EXPECT_TRUE(m3->programFlash(0x20004000, 0x208000, 16));
        EXPECT_FALSE(m3->hasError()) << log.str();
        sim->stop();
        // The count is the same in both modes: the repeat and the overlapping piece, whether taken
        // or refused. The program after the erase does not add to it.
        EXPECT_EQ(state()["counters"].toObject()["reprogrammedPieces"].toInt(), 2);
        log.clear();
    }
}

// A loader that keeps state refuses what does not fit it, and the refusal changes nothing; a
// lenient one takes repeats. Each row: what comes first (must pass cleanly), the request judged,
// its error line with and without --strict-state ("" for none), and what must still hold after.
struct StateRow {
    const char* name;
    std::function<void(LoaderClient& m3)> before;
    // Must return true in both modes, because a refusal is also an answer.
    std::function<bool(LoaderClient& m3)> request;
    const char* strict;
    const char* lenient;
    // Runs on fresh clients against the same simulator process, so it sees the loader's state but
    // not the error flag of the refusal.
    std::function<void(LoaderClient& m3)> after;
};

TEST_F(SimFixture, StrictStateRefusesRequestsThatDoNotFitTheLoadersState)
{
    const auto none = [](LoaderClient&) {};
    const std::vector<uint8_t> data = pattern(16, 5);
    // Two rows fail in both modes but with different codes: a finish without init is
    // ERR_FLASH_INIT when lenient, and starting a core not held in reset is ERR_INVALID_NEW_STATE.
    // The finish row runs init and finish first, so it judges a second finish. The lambdas that
    // capture by reference use data, which has to outlive the table.
    const std::vector<StateRow> rows{
        {"begin while a RAM write is open", [](LoaderClient& m) { m.beginRamWrite(); },
         [](LoaderClient& m) { return m.beginRamWrite(); }, "ERROR : ERR_INVALID_STATE (00000000)", "",
         [&](LoaderClient& m) {
             // Works only if the RAM write opened first is still open, which shows that the
             // refused begin did not close it.
             EXPECT_TRUE(m.writeRam(0x20004000, data.data(), 16));
             EXPECT_TRUE(m.endRamWrite());
         }},
        {"end with no RAM write open", none, [](LoaderClient& m) { return m.endRamWrite(); },
         "ERROR : ERR_INVALID_STATE (00000000)", "ERROR : ERR_INVALID_STATE (00000000)", none},
        {"second flash init", [](LoaderClient& m) { m.initFlash(); }, [](LoaderClient& m) { return m.initFlash(); },
         "ERROR : ERR_INVALID_STATE (00000000)", "", [](LoaderClient& m) { EXPECT_TRUE(m.finishFlash()); }},
        {"finish without init", [](LoaderClient& m) { m.initFlash(), m.finishFlash(); },
         [](LoaderClient& m) { return m.finishFlash(); }, "ERROR : ERR_INVALID_STATE (00000000)",
         "ERROR : ERR_FLASH_INIT (00000000)", none},
        {"erase during a RAM write", [](LoaderClient& m) { m.initFlash(), m.beginRamWrite(); },
         [](LoaderClient& m) { return m.eraseSector(0x208000); }, "ERROR : ERR_INVALID_STATE (00208000)", "",
         [](LoaderClient& m) { EXPECT_TRUE(m.endRamWrite()); }},
        {"second unlock", [](LoaderClient& m) { m.disableWriteProtection(0); },
         [](LoaderClient& m) { return m.disableWriteProtection(0); }, "ERROR : ERR_INVALID_STATE (00000000)", "",
         none},
        {"reset of a core held in reset", [](LoaderClient& m) { m.resetC28Core(); },
         [](LoaderClient& m) { return m.resetC28Core(); }, "ERROR : ERR_INVALID_STATE (00000000)", "",
         [](LoaderClient& m) { EXPECT_TRUE(m.startC28Core(0, true)); }},
        {"start of a core not held in reset", none, [](LoaderClient& m) { return m.startC28Core(0, true); },
         "ERROR : ERR_INVALID_STATE (00000000)", "ERROR : ERR_INVALID_NEW_STATE (00000000)", none},
    };
    for (const bool strict : {true, false}) {
        // Rows of one mode share a directory, so flash contents carry over between them; what
        // starts anew is the loader's state in memory.
        stateDir = strict ? "strict" : "lenient";
        for (const StateRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (strict ? ", strict" : ", lenient"));
            // A fresh loader each row: no RAM write open, flash not initialised, C28 running.
            startSim(strict ? std::vector<std::string>{"--strict-state"} : std::vector<std::string>{});
            // A row without an expected error demands an entirely empty log, so lines from
            // starting up and from earlier rows have to go.
            log.clear();
            row.before(*m3);
            ASSERT_FALSE(m3->hasError()) << log.str();
            EXPECT_TRUE(row.request(*m3));
            const std::string expected = strict ? row.strict : row.lenient;
            // Index 0 of an empty std::string reads as the terminator, so this tests for a row
            // that expects no error line.
            if (expected[0] == '\0')
                EXPECT_EQ(log.str(), "");
            else
                EXPECT_NE(log.str().find(expected), std::string::npos) << log.str();
            EXPECT_EQ(m3->hasError(), expected[0] != '\0');
            reconnect();
            row.after(*m3);
            EXPECT_FALSE(m3->hasError()) << log.str();
            sim->stop();
        }
    }
}

TEST_F(SimFixture, LateAnswersByChanceAreRepeatableWithTheSameSeed)
{
    auto outcomes = [&](const std::string& seed) {
        // A late answer comes after 300 ms and the request waits only 100 ms, so late and timely
        // answers are clearly told apart.
        startSim({"--late-answers", "0.5", "--late-ms", "300", "--seed", seed});
        std::string result;
        for (int i = 0; i < 12; ++i) {
            const bool late = m3->getDeviceInfo(100).devId == 255;
            result += late ? 'x' : '.';
            if (late) {
                // The late answer must not answer the next request.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                EXPECT_EQ(udp->discardPending(), 1);
            }
        }
        sim->stop();
        return result;
    };
    const std::string first = outcomes("7");
    EXPECT_EQ(outcomes("7"), first);
    EXPECT_NE(first.find('x'), std::string::npos);
    EXPECT_NE(first.find('.'), std::string::npos);
}
