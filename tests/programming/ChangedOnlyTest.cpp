// Changed-only runs against kelvane-devsim with strict flash rules and a loader that keeps state:
// each case starts from what a full run leaves, changed in one way, and must end byte for byte
// where a full run ends, erasing exactly the sectors it reports as written.
#include "tests/programming/SimHarness.h"

#include "loader/LoaderLink.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "tests/support/LogCapture.h"
#include "wire/Crc16.h"
#include "wire/WireContract.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

using namespace simtest;

namespace {

// Data in three sectors of each core besides the reset-vector sector(s), with gaps between that
// a full run writes as erased blocks.
TestImage coreImage(bool c28, uint32_t seed)
{
    TestImage image;
    if (c28) {
        image.identity = c28Identity;
        image.start = 0x13B900;
        image.chunks.push_back({0x136000 * 2, randomBytes(0x200 * 2, seed)});        // sector 0x130000
        image.chunks.push_back({0x139000 * 2, randomBytes(0x200 * 2, seed + 1)});    // sector 0x138000
        image.chunks.push_back({0x13B900 * 2, randomBytes((0x13C300 - 0x13B900) * 2, seed + 2)});
    } else {
        image.identity = m3Identity;
        image.start = 0x204101;
        image.chunks.push_back({0x204000, randomBytes(0x800, seed)});       // the reset-vector sector
        image.chunks.push_back({0x208000, randomBytes(0x400, seed + 1)});
        image.chunks.push_back({0x20C100, randomBytes(0x400, seed + 2)});
    }
    return image;
}

// The sectors a full run of coreImage erases, and those that hold the reset-vector block.
std::set<uint32_t> passSectors(bool c28)
{
    return c28 ? std::set<uint32_t>{0x130000, 0x138000, 0x13A000, 0x13C000}
               : std::set<uint32_t>{0x204000, 0x208000, 0x20C000};
}
std::set<uint32_t> resetSectors(bool c28)
{
    return c28 ? std::set<uint32_t>{0x13A000, 0x13C000} : std::set<uint32_t>{0x204000};
}

// Offset in the flash file of a core address.
size_t fileOffset(bool c28, uint32_t address)
{
    return (c28 ? size_t(address) * 2 : size_t(address)) - flashByteBase;
}

std::string coreName(bool c28) { return c28 ? "C28" : "M3"; }

class ChangedOnly : public ::testing::Test {
protected:
    // A plain request's whole budget in the runs made here.
    int answerTimeoutMs = ExchangePolicy::noLimit;
    void TearDown() override
    {
        if (sim)
            sim->stop();
    }

    void startSim(const QString& stateDir, QStringList extra = {})
    {
        sim = std::make_unique<Simulator>(addressForCurrentTest(), stateDir,
                                          QStringList{"--start-in-loader", "--strict-flash", "--strict-state"} + extra,
                                          Simulator::unprivilegedHttpPort);
        ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();
    }

    struct Run {
        bool passed = false;
        SectorCounts counts;
    };
    enum class Answers { Patient, Quick };
    // Patient: answer time-outs far above any scheduling delay, so that a busy machine causes no
    // repeat whose late answer could make a CRC read fail and a holding sector count as differing.
    // Quick: for runs that end in a power cut.
    Run program(bool c28, const TestImage& image, WriteMode mode, Answers answers = Answers::Patient)
    {
        Run run;
        ExchangePolicy policy = ExchangePolicy::recovering(answerTimeoutMs);
        if (answers == Answers::Patient)
            policy.minAnswerMs = policy.maxAnswerMs = 2000;
        const LoaderLink link(sim->address(), policy);
        const auto m3 = link.client(Core::M3);
        if (c28 && !(m3->resetC28Core() && m3->startC28Core(0, true)))
            return run;
        std::shared_ptr<FlashProcedure> procedure;
        if (c28)
            procedure = std::make_shared<C28Loader>(link.client(Core::C28), image.memory());
        else
            procedure = std::make_shared<M3Loader>(m3, image.memory());
        procedure->setWriteMode(mode);
        run.passed = procedure->program() && !procedure->hasError();
        run.counts = procedure->sectorCounts();
        return run;
    }

    // What a full run over the factory flash leaves: the flash every case must end in.
    std::vector<uint8_t> fullRunFlash(bool c28, const TestImage& image)
    {
        QTemporaryDir dir;
        startSim(dir.path());
        EXPECT_TRUE(program(c28, image, WriteMode::Full).passed) << log.str();
        sim->stop();
        return readFile(dir.path() + (c28 ? "/c28-flash.bin" : "/m3-flash.bin"));
    }

    static void writeFlash(const QString& stateDir, bool c28, const std::vector<uint8_t>& bytes)
    {
        QFile file(stateDir + (c28 ? "/c28-flash.bin" : "/m3-flash.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())), qint64(bytes.size()));
    }

    // Erases per sector so far, from the simulator's state.json.
    static std::map<uint32_t, long> eraseCounts(const QString& stateDir, bool c28)
    {
        std::map<uint32_t, long> counts;
        for (const QJsonValue& entry : readState(stateDir)[c28 ? "c28" : "m3"].toObject()["erasedSectors"].toArray())
            counts[uint32_t(entry["sector"].toDouble())] = long(entry["count"].toDouble());
        return counts;
    }
    static std::set<uint32_t> erasedBetween(const std::map<uint32_t, long>& before, const std::map<uint32_t, long>& after)
    {
        std::set<uint32_t> erased;
        for (const auto& [sector, count] : after) {
            const auto was = before.find(sector);
            if (count > (was == before.end() ? 0 : was->second))
                erased.insert(sector);
        }
        return erased;
    }

    testsupport::LogCapture log;
    std::unique_ptr<Simulator> sim;
};

// ---- cases x cores: one way the device's flash differs from the image ----

// A change that keeps the block's whole CRC but not that of its middle half.
void keepWholeCrcChangeMiddle(uint8_t* block)
{
    const uint16_t whole = crc16(block, 1024);
    block[300] ^= 0x5A;
    for (uint32_t value = 0; value < 0x10000; ++value) {
        block[0] = uint8_t(value);
        block[1] = uint8_t(value >> 8);
        if (crc16(block, 1024) == whole)
            return;
    }
    ADD_FAILURE() << "no compensating bytes found";
}

struct Case {
    const char* name;
    // Changes the flash of a full run; returns the sectors that then differ.
    std::function<std::set<uint32_t>(bool c28, std::vector<uint8_t>& flash)> change;
};

std::vector<Case> cases()
{
    return {
        {"NothingDiffers", [](bool, std::vector<uint8_t>&) { return std::set<uint32_t>{}; }},
        {"OneSectorDiffers",
         [](bool c28, std::vector<uint8_t>& flash) {
             flash[fileOffset(c28, c28 ? 0x139100 : 0x208100)] ^= 0x01;
             return std::set<uint32_t>{c28 ? 0x138000u : 0x208000u};
         }},
        {"StaleDataWhereAFullRunLeavesErasedFlash",
         [](bool c28, std::vector<uint8_t>& flash) {
             // Past the image's last block, inside its sector.
             flash[fileOffset(c28, c28 ? 0x13D000 : 0x20F000)] = 0x00;
             return std::set<uint32_t>{c28 ? 0x13C000u : 0x20C000u};
         }},
        {"ResetVectorErasedAsByACut",
         [](bool c28, std::vector<uint8_t>& flash) {
             const size_t at = fileOffset(c28, c28 ? 0x13BFF0 : 0x204000);
             std::fill_n(flash.begin() + long(at), 32, uint8_t(0xFF));
             return resetSectors(c28);
         }},
        {"ResetVectorBlockTailDiffers",
         [](bool c28, std::vector<uint8_t>& flash) {
             flash[fileOffset(c28, c28 ? 0x13C100 : 0x204300)] ^= 0x80;
             return resetSectors(c28);
         }},
        {"ChecksDisagree",
         [](bool c28, std::vector<uint8_t>& flash) {
             keepWholeCrcChangeMiddle(flash.data() + fileOffset(c28, c28 ? 0x139000 : 0x208000));
             return std::set<uint32_t>{c28 ? 0x138000u : 0x208000u};
         }},
    };
}

struct CoreCase {
    Case c;
    bool c28;
};
std::string caseName(const CoreCase& c) { return c.c.name + coreName(c.c28); }
void PrintTo(const CoreCase& c, std::ostream* out) { *out << caseName(c); }

std::vector<CoreCase> coreCases()
{
    std::vector<CoreCase> list;
    for (const Case& c : cases())
        for (bool c28 : {true, false})
            list.push_back({c, c28});
    return list;
}

class Cases : public ChangedOnly, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(Cases, EndsAsAFullRunWritingOnlyWhatDiffers)
{
    const bool c28 = GetParam().c28;
    answerTimeoutMs = 2000;
    const TestImage image = coreImage(c28, 81);
    const std::vector<uint8_t> reference = fullRunFlash(c28, image);
    ASSERT_EQ(reference.size(), flashFileBytes);
    ASSERT_TRUE(resetVectorValid(reference, c28));

    std::vector<uint8_t> start = reference;
    std::set<uint32_t> differing = GetParam().c.change(c28, start);
    std::set<uint32_t> written;
    if (!differing.empty()) {
        written = differing;
        for (uint32_t sector : resetSectors(c28))
            written.insert(sector);
    }
    QTemporaryDir state;
    writeFlash(state.path(), c28, start);
    startSim(state.path());
    log.clear();
    const Run run = program(c28, image, WriteMode::ChangedOnly);
    sim->stop();
    const std::string text = log.str();

    EXPECT_TRUE(run.passed) << text;
    EXPECT_TRUE(readFile(sim->flashFile(c28)) == reference) << "flash differs from a full run's";
    EXPECT_EQ(erasedBetween({}, eraseCounts(state.path(), c28)), written);
    EXPECT_EQ(run.counts.written, int(written.size()));
    EXPECT_EQ(run.counts.verified, int(written.size()));
    EXPECT_EQ(run.counts.skipped, int(passSectors(c28).size() - written.size()));
    EXPECT_EQ(readState(state.path())["counters"].toObject()["reprogrammedPieces"].toDouble(), 0);
    const std::string core = c28 ? "Core 1" : "Core 2";
    const std::string countsLine = core + " sectors: " + std::to_string(run.counts.skipped) + " skipped, " +
                                   std::to_string(run.counts.written) + " written, " +
                                   std::to_string(run.counts.verified) + " verified\n";
    EXPECT_NE(text.find(countsLine), std::string::npos) << text;
    if (written.empty()) {
        EXPECT_NE(text.find(core + " already holds the image"), std::string::npos) << text;
        EXPECT_EQ(text.find("Erasing"), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("already holds"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(ChangedOnly, Cases, ::testing::ValuesIn(coreCases()),
                         [](const ::testing::TestParamInfo<CoreCase>& info) { return caseName(info.param); });

// ---- answers late, overtaken, or sent twice ----

// A CRC answer that belongs to an earlier read (a late one, or a copy that meets the next read)
// must neither make a holding sector count as differing nor hide one that differs. The loss
// time-outs are the run's own, not patient ones: late answers meet later requests.
class LateAnswers : public ChangedOnly, public ::testing::WithParamInterface<bool> {};

TEST_P(LateAnswers, SkipWhatHoldsAndWriteOnlyWhatDiffers)
{
    const bool c28 = GetParam();
    answerTimeoutMs = 2000;
    const TestImage image = coreImage(c28, 111);
    const std::vector<uint8_t> reference = fullRunFlash(c28, image);
    const uint32_t changedSector = c28 ? 0x138000u : 0x208000u;
    for (const bool differs : {false, true}) {
        SCOPED_TRACE(differs ? "one sector differs" : "the device holds the image");
        std::vector<uint8_t> start = reference;
        std::set<uint32_t> written;
        if (differs) {
            start[fileOffset(c28, c28 ? 0x139100 : 0x208100)] ^= 0x01;
            written = resetSectors(c28);
            written.insert(changedSector);
        }
        QTemporaryDir state;
        writeFlash(state.path(), c28, start);
        startSim(state.path(), {"--seed", "23", "--jitter-answers", "0.1", "--jitter-ms", "5:50", "--duplicate-answers",
                                "0.1", "--duplicate-delay-ms", "30"});
        log.clear();
        const Run run = program(c28, image, WriteMode::ChangedOnly, Answers::Quick);
        sim->stop();
        const std::string text = log.str();
        EXPECT_TRUE(run.passed) << text;
        EXPECT_TRUE(readFile(sim->flashFile(c28)) == reference) << "flash differs from a full run's";
        EXPECT_EQ(erasedBetween({}, eraseCounts(state.path(), c28)), written) << text;
        EXPECT_EQ(run.counts.written, int(written.size())) << text;
        EXPECT_EQ(readState(state.path())["counters"].toObject()["reprogrammedPieces"].toDouble(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ChangedOnly, LateAnswers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return coreName(info.param); });

// ---- a changed-only run cut by a power loss, then run again ----

struct CutCase {
    bool c28;
    int percent;   // of the uncut run's requests
};
std::string cutName(const CutCase& c) { return coreName(c.c28) + "At" + std::to_string(c.percent); }

class Resumed : public ChangedOnly, public ::testing::WithParamInterface<CutCase> {};

TEST_P(Resumed, RewritesOnlyWhatIsNotYetRight)
{
    const bool c28 = GetParam().c28;
    answerTimeoutMs = 300;
    const TestImage image = coreImage(c28, 91);
    const std::vector<uint8_t> reference = fullRunFlash(c28, image);

    // The uncut run over the factory flash tells how many requests it takes.
    QTemporaryDir uncut;
    startSim(uncut.path());
    ASSERT_TRUE(program(c28, image, WriteMode::ChangedOnly).passed) << log.str();
    sim->stop();
    const long total = long(readState(uncut.path())["counters"].toObject()["loaderRequests"].toDouble());
    const long cut = std::max(1L, total * GetParam().percent / 100);

    QTemporaryDir state;
    startSim(state.path(), {"--power-loss-after", QString::number(cut)});
    const std::vector<uint8_t> factory = readFile(sim->flashFile(c28));
    const Run cutRun = program(c28, image, WriteMode::ChangedOnly, Answers::Quick);
    EXPECT_EQ(sim->waitForExit(10000), 137);
    EXPECT_FALSE(cutRun.passed);
    const auto before = eraseCounts(state.path(), c28);
    const std::vector<uint8_t> atCut = readFile(sim->flashFile(c28));
    // Valid vectors only over the untouched factory flash or the whole image.
    if (resetVectorValid(atCut, c28)) {
        EXPECT_TRUE(atCut == factory || atCut == reference);
    }

    startSim(state.path());
    log.clear();
    const Run resumed = program(c28, image, WriteMode::ChangedOnly);
    sim->stop();
    EXPECT_TRUE(resumed.passed) << log.str();
    EXPECT_TRUE(readFile(sim->flashFile(c28)) == reference) << "flash differs from a full run's";
    const std::set<uint32_t> erased = erasedBetween(before, eraseCounts(state.path(), c28));
    EXPECT_EQ(resumed.counts.written, int(erased.size()));
    EXPECT_EQ(resumed.counts.verified, int(erased.size()));
    EXPECT_EQ(resumed.counts.skipped, int(passSectors(c28).size() - erased.size()));
    // A cut after the last piece leaves nothing to do; otherwise the reset vector goes first and last.
    for (uint32_t sector : resetSectors(c28))
        EXPECT_EQ(erased.count(sector), atCut == reference ? 0u : 1u);
    // Late cuts leave the sectors below the last one verified: the second run skips them.
    if (GetParam().percent >= 90) {
        EXPECT_GE(resumed.counts.skipped, 1) << log.str();
    }
    EXPECT_EQ(readState(state.path())["counters"].toObject()["reprogrammedPieces"].toDouble(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChangedOnly, Resumed,
                         ::testing::Values(CutCase{true, 1}, CutCase{true, 30}, CutCase{true, 60}, CutCase{true, 95},
                                           CutCase{true, 99}, CutCase{false, 1}, CutCase{false, 30},
                                           CutCase{false, 60}, CutCase{false, 95}, CutCase{false, 99}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return cutName(info.param); });

// ---- every request boundary of a changed-only run, as a power cut would find it ----

// What a power loss after each request would leave follows from the requests before it: the
// journal of one uncut run shows, for every boundary at once, that flash is untouched until the
// reset-vector sector is erased, and that the vector is programmed only after everything else
// (then nothing changes any more, so the flash under a valid vector is the final, verified one).
struct FlashRequest {
    size_t index;
    bool erase;
    uint32_t address;
};
std::vector<FlashRequest> flashRequests(const QString& journalPath, bool c28)
{
    std::vector<FlashRequest> found;
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    size_t index = 0;
    while (!file.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
        if (entry["port"].toInt() != wire::loaderPort || entry["dir"].toString() != "in")
            continue;
        ++index;
        std::string text = entry["decoded"].toString().toStdString();
        const bool relayed = text.rfind("relay(", 0) == 0;
        if (relayed != c28)
            continue;
        if (relayed)
            text = text.substr(6);
        const bool erase = text.rfind("eraseSector ", 0) == 0;
        const bool program = text.rfind("programFlash dst=", 0) == 0;
        if (erase || program)
            found.push_back({index, erase, uint32_t(std::stoul(text.substr(erase ? 12 : 17, 10), nullptr, 16))});
    }
    return found;
}

class EveryBoundary : public ChangedOnly, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(EveryBoundary, NeverLeavesAValidVectorOverUnverifiedFlash)
{
    const bool c28 = GetParam().c28;
    answerTimeoutMs = 2000;
    const TestImage image = coreImage(c28, 101);
    const std::vector<uint8_t> reference = fullRunFlash(c28, image);
    std::vector<uint8_t> start = reference;
    const bool differs = !GetParam().c.change(c28, start).empty();

    QTemporaryDir state;
    writeFlash(state.path(), c28, start);
    startSim(state.path(), {"--journal", state.path() + "/journal.jsonl"});
    const Run run = program(c28, image, WriteMode::ChangedOnly);
    sim->stop();
    ASSERT_TRUE(run.passed) << log.str();
    ASSERT_TRUE(readFile(sim->flashFile(c28)) == reference);

    const std::vector<FlashRequest> requests = flashRequests(state.path() + "/journal.jsonl", c28);
    if (!differs) {
        EXPECT_TRUE(requests.empty()) << "nothing erased or programmed";
        return;
    }
    const uint32_t vector = c28 ? 0x13BFF0 : 0x204000;
    const uint32_t vectorSector = c28 ? 0x13A000 : 0x204000;
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.front().erase && requests.front().address == vectorSector)
        << "the first change to flash invalidates the reset vector";
    EXPECT_TRUE(!requests.back().erase && requests.back().address == vector)
        << "the vector is the last piece programmed, and nothing is erased after it";
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const FlashRequest& r) { return !r.erase && r.address == vector; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(ChangedOnly, EveryBoundary, ::testing::ValuesIn(coreCases()),
                         [](const ::testing::TestParamInfo<CoreCase>& info) { return caseName(info.param); });


// ---- the counts a pass reports when it ends early ----

struct StopCase {
    std::string name;
    bool c28;
    WriteMode mode;
    QStringList faults;
    bool anyErased;   // whether the device erases anything before the end (a refused flash init
                      // is carried as the run's error to its end, as any device error)
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class Stopped : public ChangedOnly, public ::testing::WithParamInterface<StopCase> {};

// The counts and the named sectors come from what the device confirmed; checked against the
// simulator's own record of erases and the flash it holds.
TEST_P(Stopped, CountsWhatWasDoneAndNamesWhatIsLeftErased)
{
    const StopCase& c = GetParam();
    // Patient answers, so that a busy machine's late answers cannot stand in for the device's;
    // quick ones where the link goes silent, so that the run ends soon.
    const bool silent = c.faults.contains("--stop-after");
    answerTimeoutMs = silent ? 300 : 2000;
    const TestImage image = coreImage(c.c28, 121);
    const std::vector<uint8_t> reference = fullRunFlash(c.c28, image);

    QTemporaryDir state;
    startSim(state.path(), c.faults);
    log.clear();
    const Run run = program(c.c28, image, c.mode, silent ? Answers::Quick : Answers::Patient);
    sim->stop();
    const std::string text = log.str();
    ASSERT_FALSE(run.passed) << text;

    const FlashLayout& layout = c.c28 ? C28Loader::layout() : M3Loader::layout();
    const std::vector<uint8_t> flash = readFile(sim->flashFile(c.c28));
    const auto holds = [&](uint32_t sector) {
        for (const auto& range : layout.sectors)
            if (range.first == sector)
                return std::equal(flash.begin() + long(fileOffset(c.c28, range.first)),
                                  flash.begin() + long(fileOffset(c.c28, range.second)),
                                  reference.begin() + long(fileOffset(c.c28, range.first)));
        return false;
    };
    const std::set<uint32_t> erased = erasedBetween({}, eraseCounts(state.path(), c.c28));
    const std::set<uint32_t> named(run.counts.leftErased.begin(), run.counts.leftErased.end());
    EXPECT_EQ(!erased.empty(), c.anyErased) << text;
    for (uint32_t sector : erased) {
        if (!holds(sector)) {
            EXPECT_TRUE(named.count(sector)) << std::hex << sector << " erased, not the image, not named\n" << text;
        }
    }
    for (uint32_t sector : named)
        EXPECT_TRUE(passSectors(c.c28).count(sector)) << std::hex << sector;
    // Every sector of the pass differs from the image before the run.
    int verifiedHolding = 0;
    for (uint32_t sector : passSectors(c.c28))
        verifiedHolding += int(holds(sector) && !named.count(sector));
    EXPECT_EQ(run.counts.verified, verifiedHolding) << text;
    EXPECT_LE(run.counts.verified, run.counts.written);
    EXPECT_LE(run.counts.written, run.counts.verified + int(named.size()));
    if (!c.anyErased) {
        EXPECT_EQ(run.counts.written, 0);
        EXPECT_EQ(run.counts.verified, 0);
    }

    const std::string core = c.c28 ? "Core 1" : "Core 2";
    const size_t namedLine = text.find(core + " sectors left erased or incomplete:");
    EXPECT_EQ(namedLine != std::string::npos, !named.empty()) << text;
    for (uint32_t sector : named)
        EXPECT_NE(text.find(toHex(sector, 8), namedLine), std::string::npos) << text;
}

std::vector<StopCase> stopCases()
{
    std::vector<StopCase> list;
    for (bool c28 : {true, false}) {
        const QString to = c28 ? "c28:" : "";
        const QString resetSector = c28 ? "0x13A000" : "0x204000";
        const QString laterSector = c28 ? "0x138000" : "0x20C000";
        const std::string core = coreName(c28);
        list.push_back({"FlashInitRefused" + core, c28, WriteMode::Full, {"--error-on", to + "7:8:0"}, true});
        list.push_back({"ResetSectorEraseRefused" + core, c28, WriteMode::Full, {"--fail-erase", to + resetSector}, false});
        list.push_back({"LaterEraseRefused" + core, c28, WriteMode::Full, {"--fail-erase", to + laterSector}, true});
        list.push_back({"LaterEraseRefusedChangedOnly" + core, c28, WriteMode::ChangedOnly,
                        {"--fail-erase", to + laterSector}, true});
        // The link goes silent in the middle of the writes.
        list.push_back({"LinkLostWhileWriting" + core, c28, WriteMode::Full, {"--stop-after", c28 ? "600" : "300"}, true});
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(ChangedOnly, Stopped, ::testing::ValuesIn(stopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
