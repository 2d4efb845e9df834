// The simulated loaders driven by the tool's loader client over real sockets.

#include "tests/sim/SimFixture.h"

#include <functional>

using namespace simtest;

namespace {
constexpr uint32_t m3Sector = 0x208000;
// C28 addresses count 16-bit words. The offset in the flash file is twice the distance from
// 0x100000, so this sector begins at byte 0x8000.
constexpr uint32_t c28Sector = 0x104000;
}  // namespace

TEST_F(SimFixture, HandProgrammedM3BlockIsByteExactAndSurvivesKillAndRestart)
{
    startSim();
    const std::vector<uint8_t> data = pattern(1024, 0x31);
    ASSERT_TRUE(m3->initFlash());
    ASSERT_TRUE(m3->eraseSector(m3Sector));
    // The block goes 1 KB into the sector, so that erased bytes remain on both sides to reveal
    // stray writes.
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, m3Sector + 0x400, data, 1), crc16(data.data(), 1024));
    ASSERT_TRUE(m3->finishFlash());
    EXPECT_FALSE(m3->hasError()) << log.str();

    // Killed rather than stopped: programmed data must already be in the file without an orderly
    // shutdown.
    sim->kill();
    const std::vector<uint8_t> flash = flashFile("m3");
    ASSERT_EQ(flash.size(), 512u * 1024);
    // Gives 0x8000. The sector is 16 KB long, so the checks cover 0x8000 to 0x83FF as erased,
    // 0x8400 to 0x87FF as data and 0x8800 to 0xBFFF as erased.
    const size_t offset = m3Sector - 0x200000;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + long(offset) + 0x400));
    EXPECT_TRUE(std::all_of(flash.begin() + long(offset), flash.begin() + long(offset) + 0x400, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(flash.begin() + long(offset) + 0x800, flash.begin() + long(offset) + 0x4000, [](uint8_t b) { return b == 0xFF; }));

    // The restarted device continues from the same flash.
    reconnect();
    startSim();
    // The CRC is worked out by the restarted device, so it proves that the flash was loaded again;
    // the file comparison after it proves that starting up changed nothing.
    EXPECT_EQ(m3->getCrc(m3Sector + 0x400, 1024), crc16(data.data(), 1024));
    EXPECT_EQ(flashFile("m3"), flash);
}

TEST_F(SimFixture, HandProgrammedC28BlockThroughTheRelayKeepsImageByteOrder)
{
    startSim();
    startC28Loader();
    const std::vector<uint8_t> data = pattern(1024, 0x77);
    ASSERT_TRUE(c28->initFlash());
    ASSERT_TRUE(c28->eraseSector(c28Sector));
    // The target is offset by 0x200 words, which is 0x400 bytes. Addresses are in words here, but
    // the length handed to the CRC request stays in bytes.
    EXPECT_EQ(programBlock(*c28, wire::c28RamBufferWord, c28Sector + 0x200, data, 2), crc16(data.data(), 1024));
    ASSERT_TRUE(c28->finishFlash());
    EXPECT_FALSE(c28->hasError()) << log.str();

    sim->stop();
    const std::vector<uint8_t> flash = flashFile("c28");
    // 2 * (0x104200 - 0x100000) = 0x8400. Comparing the bytes directly shows that the two bytes of
    // a word are not swapped in the file.
    const size_t offset = 2 * (c28Sector + 0x200 - 0x100000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + long(offset)));
    EXPECT_EQ(flash[2 * (c28Sector - 0x100000)], 0xFF);
}

// Takes the C28 core through application, reset and loader. In the first two the relay returns an
// error of its own, a different one for each, and the C28 client reports devId 255. The M3
// identity must stay unaffected by the C28 options.
TEST_F(SimFixture, RelayAnswersOnlyWhileTheC28LoaderRuns)
{
    startSim({"--c28-id", "9:4", "--c28-description", "dsp"});
    // Straight after the loader start the C28 core still runs its application.
    EXPECT_EQ(c28->getDeviceInfo(500).devId, 255);
    EXPECT_NE(log.str().find("Error receiving data: ERR_IPC_NO_READ(00000000)"), std::string::npos) << log.str();
    ASSERT_TRUE(m3->resetC28Core());
    EXPECT_EQ(c28->getDeviceInfo(500).devId, 255);
    EXPECT_NE(log.str().find("Error receiving data: ERR_IPC_NO_WRITE(00000000)"), std::string::npos) << log.str();
    ASSERT_TRUE(m3->startC28Core(0, true));
    const DeviceInfo info = c28->getDeviceInfo(500);
    EXPECT_EQ(info.devId, 9);
    EXPECT_EQ(info.modId, 4);
    EXPECT_EQ(info.description, "dsp");
    const DeviceInfo arm = m3->getDeviceInfo(500);
    EXPECT_EQ(arm.devId, 2);
    EXPECT_EQ(arm.modId, 1);
    EXPECT_EQ(state()["c28"].toObject()["core"].toString(), "loader");
}

TEST_F(SimFixture, ProgrammingCanOnlyClearBitsAndEraseRestoresOnes)
{
    startSim();
    std::vector<uint8_t> first(16, 0xF0);
    ASSERT_TRUE(m3->initFlash());
    ASSERT_TRUE(m3->eraseSector(m3Sector));
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, m3Sector, first, 1), crc16(first.data(), 16));
    // Clearing more bits over programmed ones is fine ...
    std::vector<uint8_t> fewer(16, 0x30);
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, m3Sector, fewer, 1), crc16(fewer.data(), 16));
    EXPECT_FALSE(m3->hasError());
    // ... setting one back is not.
    std::vector<uint8_t> more(16, 0x30);
    // 0x31 over 0x30 needs bit 0 to go from 0 to 1. The error names the very byte, 0x208000 + 5.
    more[5] = 0x31;
    // The returned CRC is not compared, because the flash cannot hold the requested data.
    programBlock(*m3, wire::m3RamBuffer, m3Sector, more, 1);
    EXPECT_TRUE(m3->hasError());
    EXPECT_NE(log.str().find("ERROR : ERR_FLASH_PROGRAM_VERIFY (00208005)"), std::string::npos) << log.str();

    reconnect();
    ASSERT_TRUE(m3->initFlash());
    // An address inside a sector erases the whole sector: the CRC below starts at the sector's
    // first byte, 0x100 before this address, and expects only 0xFF.
    ASSERT_TRUE(m3->eraseSector(m3Sector + 0x100));
    const std::vector<uint8_t> erased(1024, 0xFF);
    EXPECT_EQ(m3->getCrc(m3Sector, 1024), crc16(erased.data(), 1024));
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, m3Sector, more, 1), crc16(more.data(), 16));
    EXPECT_FALSE(m3->hasError()) << log.str();
}

TEST_F(SimFixture, RamWriteReadsBackAndStartProgramLeavesTheLoader)
{
    startSim();
    // 600 is not a multiple of 16, so the read-back also covers a length that leaves an incomplete
    // last piece.
    const std::vector<uint8_t> data = pattern(600, 3);
    ASSERT_TRUE(m3->beginRamWrite());
    ASSERT_TRUE(m3->writeRam(0x20008000, data.data(), uint32_t(data.size())));
    ASSERT_TRUE(m3->endRamWrite());
    std::vector<uint8_t> back(600);
    ASSERT_TRUE(m3->readRam(0x20008000, back.data(), 600));
    EXPECT_EQ(back, data);

    // The factory application's reset vector is programmed, so the device boots it.
    ASSERT_TRUE(m3->startProgram(0x204001));
    EXPECT_EQ(m3->getDeviceInfo(300).devId, 255);
    sim->stop();
    const QJsonObject s = state();
    EXPECT_EQ(s["mode"].toString(), "application");
    EXPECT_EQ(s["m3"].toObject()["startAddresses"].toArray().first().toDouble(), double(0x204001));
}

TEST_F(SimFixture, StartProgramWithErasedResetVectorStaysInTheLoader)
{
    startSim({"--blank-flash"});
    // The start request is accepted here too. That the device found nothing to boot shows only in
    // its later answer and in the state file.
    ASSERT_TRUE(m3->startProgram(0x204001));
    EXPECT_EQ(m3->getDeviceInfo(500).devId, 2);
    sim->stop();
    EXPECT_EQ(state()["mode"].toString(), "loader");
    EXPECT_EQ(state()["m3"].toObject()["boot"].toString(), "no-application");
}

// One loader error per case: the steps before it, the failing call, the client's log line.
struct ErrorCase {
    const char* name;
    // Receives both clients as arguments because lambdas outside the fixture cannot reach its
    // protected members. Results of the calls are ignored; only the log is judged.
    std::function<void(SimFixture&, LoaderClient& m3, LoaderClient& c28)> steps;
    const char* expectedLog;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ErrorCase& errorCase, std::ostream* out) { *out << errorCase.name; }

class LoaderErrorTest : public SimFixture, public ::testing::WithParamInterface<ErrorCase> {
public:
    void run()
    {
        startSim();
        // The C28 client is passed even when no C28 loader runs; cases that need it call c28Ready
        // first.
        GetParam().steps(*this, *m3, *c28);
        EXPECT_NE(log.str().find(GetParam().expectedLog), std::string::npos) << log.str();
    }
};

TEST_P(LoaderErrorTest, IsReportedWithCodeAndArgument) { run(); }

namespace {
const uint8_t someBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Reset has to come first, since starting a core that is not held in reset is itself one of the
// errors in the table.
void c28Ready(SimFixture&, LoaderClient& m3, LoaderClient&)
{
    m3.resetC28Core();
    m3.startC28Core(0, true);
}

// Several cases sit right at a border. 0x280000 is the first address after the 512 KB from
// 0x200000, and 0x203FF0 plus 16 ends just below 0x204000, a sector other tests erase freely. Most
// flash cases call initFlash first, because without it the loader answers ERR_FLASH_INIT instead
// of the error meant. The log prints addresses in lower-case hex, so the expected text must do the
// same.
const ErrorCase errorCases[] = {
    {"RamWriteWithoutBegin", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.writeRam(0x20004000, someBytes, 16); },
     "ERROR : ERR_INVALID_STATE (20004000)"},
    {"EndWithoutBegin", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.endRamWrite(); },
     "ERROR : ERR_INVALID_STATE (00000000)"},
    {"RamWriteOutsideRam",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.beginRamWrite(); m3.writeRam(0x20017FF8, someBytes, 16); },
     "ERROR : ERR_INVALID_RAM_ADDRESS (20017ff8)"},
    {"RamWriteIntoLoaderRam",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.beginRamWrite(); m3.writeRam(0x20003FF0, someBytes, 16); },
     "ERROR : ERR_WRITE_PROTECTED (20003ff0)"},
    {"EraseWithoutInit", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.eraseSector(0x208000); },
     "ERROR : ERR_FLASH_INIT (00208000)"},
    {"EraseOutsideFlash", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.eraseSector(0x280000); },
     "ERROR : ERR_FLASH_INVALID_SECTOR (00280000)"},
    {"EraseProtectedSector", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.eraseSector(0x27C000); },
     "ERROR : ERR_WRITE_PROTECTED (0027c000)"},
    {"ProgramWithoutInit", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.programFlash(0x20004000, 0x208000, 16); },
     "ERROR : ERR_FLASH_INIT (00208000)"},
    {"ProgramOutsideFlash",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.programFlash(0x20004000, 0x280000, 16); },
     "ERROR : ERR_FLASH_INVALID_ADDRESS (00280000)"},
    {"ProgramFromOutsideRam",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.programFlash(0x30000000, 0x208000, 16); },
     "ERROR : ERR_INVALID_RAM_ADDRESS (30000000)"},
    {"ProgramDuringRamWrite",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.beginRamWrite(); m3.programFlash(0x20004000, 0x208000, 16); },
     "ERROR : ERR_INVALID_STATE (00208000)"},
    {"ProgramProtectedRange",
     [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.initFlash(); m3.programFlash(0x20004000, 0x203FF0, 16); },
     "ERROR : ERR_WRITE_PROTECTED (00203ff0)"},
    {"FinishWithoutInit", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.finishFlash(); },
     "ERROR : ERR_FLASH_INIT (00000000)"},
    {"CrcOutsideMemory", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.getCrc(0x100000, 16); },
     "ERROR : ERR_INVALID_ADDRESS (00100000)"},
    {"StartC28CoreNotInReset", [](SimFixture&, LoaderClient& m3, LoaderClient&) { m3.startC28Core(0, true); },
     "ERROR : ERR_INVALID_NEW_STATE (00000000)"},
    {"C28EraseProtectedSector",
     [](SimFixture& f, LoaderClient& m3, LoaderClient& c28) { c28Ready(f, m3, c28); c28.initFlash(); c28.eraseSector(0x100100); },
     "ERROR : ERR_WRITE_PROTECTED (00100100)"},
    {"C28RamWriteIntoLoaderRam",
     [](SimFixture& f, LoaderClient& m3, LoaderClient& c28) { c28Ready(f, m3, c28); c28.beginRamWrite(); c28.writeRam(0x9000, someBytes, 16); },
     "ERROR : ERR_WRITE_PROTECTED (00009000)"},
    {"C28ProgramOverProgrammedBits",
     [](SimFixture& f, LoaderClient& m3, LoaderClient& c28) {
         c28Ready(f, m3, c28);
         c28.initFlash();
         c28.eraseSector(0x104000);
         std::vector<uint8_t> zeros(16, 0);
         // Sixteen bytes make a single piece. It leaves every bit at 0, so any one bit in the next
         // block is impossible to program.
         SimFixture::programBlock(c28, 0x8000, 0x104000, zeros, 2);
         // The first byte is 1, so verification already fails in the first word, and the error
         // carries the word address 0x104000.
         SimFixture::programBlock(c28, 0x8000, 0x104000, std::vector<uint8_t>(someBytes, someBytes + 16), 2);
     },
     "ERROR : ERR_FLASH_PROGRAM_VERIFY (00104000)"},
    {"C28CrcOutsideMemory",
     [](SimFixture& f, LoaderClient& m3, LoaderClient& c28) { c28Ready(f, m3, c28); c28.getCrc(0x200000, 16); },
     "ERROR : ERR_INVALID_ADDRESS (00200000)"},
};
}  // namespace

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. It also goes into the address that SetUp() derives.
INSTANTIATE_TEST_SUITE_P(Table, LoaderErrorTest, ::testing::ValuesIn(errorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(SimFixture, DisablingWriteProtectionUnlocksTheProtectedSectorsOfEachLoader)
{
    startSim();
    startC28Loader();
    ASSERT_TRUE(m3->initFlash());
    // Returns true because the refusal is an answer; the failure shows in hasError().
    ASSERT_TRUE(m3->eraseSector(0x200000));
    EXPECT_TRUE(m3->hasError());
    reconnect();
    ASSERT_TRUE(m3->disableWriteProtection(0));
    // No second initFlash is needed after reconnecting, since the loader in the simulator is still
    // initialised.
    ASSERT_TRUE(m3->eraseSector(0x200000));
    const std::vector<uint8_t> data = pattern(1024, 9);
    EXPECT_EQ(programBlock(*m3, wire::m3RamBuffer, 0x200000, data, 1), crc16(data.data(), 1024));
    EXPECT_FALSE(m3->hasError()) << log.str();

    // The C28 loader keeps its own protection.
    ASSERT_TRUE(c28->initFlash());
    // The M3 loader is unlocked by now, yet this erase must still fail until the C28 loader gets
    // its own request.
    ASSERT_TRUE(c28->eraseSector(0x13E000));
    EXPECT_TRUE(c28->hasError());
    reconnect();
    ASSERT_TRUE(c28->disableWriteProtection(0));
    ASSERT_TRUE(c28->eraseSector(0x13E000));
    EXPECT_FALSE(c28->hasError()) << log.str();
    sim->stop();
    EXPECT_TRUE(state()["c28"].toObject()["protectionDisabled"].toBool());
}
