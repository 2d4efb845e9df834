// kelvane-cli list on damaged and hostile catalogues: a non-zero exit, the reason on standard
// error, never a crash.
#include "tests/support/CliProcess.h"
#include "harness/HexText.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <string>
#include <vector>

namespace {

// Writes firmware catalogues, some valid and some broken, into a temporary folder, runs the tool's
// list command on them and checks its exit code and text. No controller or simulator takes part.
// The fixture's helpers create a plain file or a zip with one member, and list() then runs the
// tool with that folder as its working directory, if asked under a memory limit. Writing a file
// again replaces it, so one test can list several versions of a catalogue in turn.
constexpr int cliTimeoutMs = 60000;

using testsupport::CliResult;

class CliList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        QDir(work.path()).mkpath("firmware");
    }

    // Opening with WriteOnly truncates, so a second call under the same name replaces the content.
    // The file is closed when the function returns, so the tool finds it complete.
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(work.path() + "/firmware/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void writeZip(const QString& name, const QString& member, const QByteArray& bytes)
    {
        QuaZip zip(work.path() + "/firmware/" + name);
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        QuaZipFile file(&zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(member)));
        file.write(bytes);
        // The member is closed before the archive: closing the zip writes its directory, which
        // needs the member's final sizes and checksum.
        file.close();
        zip.close();
    }

    // `memoryKiB` limits the tool's address space, so that a large allocation fails.
    CliResult list(QStringList args, int memoryKiB = 0)
    {
        const QString cli = QStringLiteral(KELVANE_CLI);
        // 0 means no limit. In the shell command `$0` is the tool and `$@` is "list" with the
        // arguments, which keeps their quoting intact. `exec` replaces the shell, so the limit
        // applies to the tool and the exit code is the tool's own.
        if (memoryKiB)
            return testsupport::runCli("/bin/sh", work.path(),
                                       QStringList{"-c", QString("ulimit -v %1 && exec \"$0\" \"$@\"").arg(memoryKiB),
                                                   cli, "list"} + args,
                                       cliTimeoutMs);
        return testsupport::runCli(cli, work.path(), QStringList{"list"} + args, cliTimeoutMs);
    }

    QTemporaryDir work;
};

// Four lines. The type 4 record sets the upper address half to 0x0020, so the data record at
// 0x8000 puts its four bytes at 0x00208000.
QByteArray validHex()
{
    return QByteArray::fromStdString(hextest::record(6, 0, {2, 1}) + "\n" + hextest::record(4, 0, {0, 0x20}) + "\n" +
                                     hextest::record(0, 0x8000, {1, 2, 3, 4}) + "\n" + hextest::eofRecord + "\n");
}

const QByteArray description = "<root><p info=\"test\" ARM=\"arm.hex\"/></root>";

TEST_F(CliList, TruncatedHexFailsWithFileAndRecord)
{
    writeFile("fw.xml", description);
    writeFile("arm.hex", validHex().left(validHex().lastIndexOf(':')));
    const CliResult run = list({"--nza"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("firmware/arm.hex: Line 4 No end-of-file record: the file is truncated\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kelvane-cli: Cannot parse firmware files: firmware/arm.hex: Line 4 No end-of-file record: "
                           "the file is truncated\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(CliList, OversizedDescriptionInASmallArchiveFails)
{
    // 65 MiB of one repeated letter compresses to very little, so the archive's own size gives no
    // warning; the bound has to be applied to the unpacked text.
    writeZip("fw.zip", "fw.xml", "<root><p info=\"" + QByteArray(65 * 1024 * 1024, 'a') + "\"/></root>");
    const CliResult run = list({});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("firmware/fw.zip: fw.xml: holds more than 64 MiB of text\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kelvane-cli: Cannot parse firmware files: firmware/fw.zip: fw.xml: holds more than 64 MiB of "
                           "text\n"),
              std::string::npos)
        << run.err;
}

// Address-space limits and AddressSanitizer's shadow memory do not mix.
#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The test of the feature
// sits in an #if of its own because a compiler without __has_feature could not parse it as part of
// the #elif.
#define KELVANE_ADDRESS_SANITIZER 1
#endif
#endif

TEST_F(CliList, RunningOutOfMemoryIsAParseFailure)
{
#ifdef KELVANE_ADDRESS_SANITIZER
    // GTEST_SKIP returns from the test, so nothing after it runs, though it is still compiled.
    GTEST_SKIP() << "address-space limit under AddressSanitizer";
#elif defined(_WIN32)
    GTEST_SKIP() << "address-space limits (ulimit) are POSIX";
#endif
    constexpr int limitKiB = 256 * 1024;
    writeFile("fw.xml", description);
    writeFile("arm.hex", validHex());
    // The small catalogue is listed under the same limit first. Without that, the failure below
    // could just mean that the tool cannot even start in 256 MiB.
    const CliResult small = list({"--nza"}, limitKiB);
    ASSERT_EQ(small.exitCode, 0) << small.err;
    EXPECT_NE(small.out.find("1. test\n"), std::string::npos) << small.out;

    // Within the text bound, but its decoded copies need more than the limit leaves.
    writeFile("fw.xml", "<root><p info=\"" + QByteArray(60 * 1024 * 1024, 'a') + "\" ARM=\"arm.hex\"/></root>");
    const CliResult large = list({"--nza"}, limitKiB);
    // The text may quote a description of 60 MiB, so only its first 2000 characters go into a
    // failure message.
    EXPECT_EQ(large.exitCode, 1) << large.err.substr(0, 2000);
    EXPECT_NE(large.err.find("Cannot load the firmware catalogue: "), std::string::npos) << large.err.substr(0, 2000);
    EXPECT_NE(large.err.find("kelvane-cli: Cannot parse firmware files: the firmware catalogue cannot be loaded: "),
              std::string::npos)
        << large.err.substr(0, 2000);
}

// What list says of an image's start and of the data a run leaves unwritten. An image without a
// start record once read "start 00000000" and claimed to start at power-up; data in RAM beside
// flash data went unnamed.
TEST_F(CliList, NamesAMissingStartAddressAndRamDataARunDoesNotWrite)
{
    using hextest::record;
    // Addresses as the records build them: 0x0020 and 0x4000 give flash at 0x00204000, where the
    // reset vector lies; 0x2000 and 0x8000 give RAM at 0x20008000. Two bytes there end at
    // 20008002, since the end is exclusive. The type 5 record holds the start address 0x00204001.
    const std::string resetVector = record(4, 0, {0, 0x20}) + "\n" + record(0, 0x4000, {1, 2, 3, 4}) + "\n";
    const std::string ramData = record(4, 0, {0x20, 0x00}) + "\n" + record(0, 0x8000, {5, 6}) + "\n";
    const std::string startRecord = record(5, 0, {0x00, 0x20, 0x40, 0x01}) + "\n";
    // Power-up start needs both the start record and data at the reset vector: the second case
    // lacks the record, the last has only RAM data, and both expect false. RAM data counts as
    // unwritten only beside flash data.
    const struct {
        const char* what;
        std::string hex;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
        QJsonValue start;
        bool startsAtPowerUp;
        QJsonValue ramNotWritten;
    } cases[] = {
        {"flash and start record", resetVector + startRecord, {"  start 00204001\n"}, {"no start address", "RAM data"},
         "00204001", true, QJsonValue::Null},
        {"no start record", resetVector, {"  no start address\n", "    no start address (no start record): the core is not started after programming\n"},
         {"start 00000000"}, QJsonValue::Null, false, QJsonValue::Null},
        {"RAM data beside flash data", resetVector + ramData + startRecord,
         {"    RAM data 20008000..20008002: not written (an image with flash data is written to flash only)\n"}, {},
         "00204001", true, QJsonObject{{"first", "20008000"}, {"end", "20008002"}}},
        {"RAM data alone", ramData + startRecord, {"RAM 20008000..20008002"}, {"not written"}, "00204001", false,
         QJsonValue::Null},
    };
    writeFile("fw.xml", description);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case supplies only the middle of the file; the identity record before it and the
        // end-of-file record after it are common to all.
        writeFile("arm.hex", QByteArray::fromStdString(record(6, 0, {2, 1}) + "\n" + c.hex + hextest::eofRecord + "\n"));
        const CliResult text = list({"--nza"});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        for (const std::string& line : c.said)
            EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
        for (const std::string& line : c.notSaid)
            EXPECT_EQ(text.out.find(line), std::string::npos) << text.out;
        const CliResult json = list({"--nza", "--json"});
        ASSERT_EQ(json.exitCode, 0) << json.err;
        const QJsonObject core2 = QJsonDocument::fromJson(QByteArray::fromStdString(json.out))
                                      .object()["packages"].toArray()[0].toObject()["core2"].toObject();
        // Comparing QJsonValues also compares their types, so an expected null is not met by a key
        // that is missing altogether.
        EXPECT_EQ(core2["start"], c.start) << json.out;
        EXPECT_EQ(core2["startsAtPowerUp"].toBool(), c.startsAtPowerUp) << json.out;
        EXPECT_EQ(core2["ramNotWritten"], c.ramNotWritten) << json.out;
    }
}

}  // namespace
