/*
 * Checks how firmware packages are loaded from ./firmware, either as loose files or as ZIP
 * archives, and which of them match the identities reported by two loaders. The catalogue tests
 * run in a temporary working directory, where small HEX and XML texts built by the helpers at the
 * top are written out and then loaded through relative paths. Damage, odd file types and folder
 * problems are tables of cases: an entry carries a function that alters the bytes or the folder,
 * and one test body per table runs the load and compares the log or the returned cause with the
 * entry. The matching and name checks at the end need no files. The last test measures what parsed
 * images cost in memory against a bound passed to the load.
 */
#include "images/FirmwareCatalogue.h"
#include "harness/HexText.h"
#include "images/PackageTrust.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Records end in CR LF, as HEX files made on Windows do.
std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data)
{
    return hextest::record(type, address, data) + "\r\n";
}

// A small image: identity record, four data bytes at 0x00200000 + offset, start address.
QByteArray hexImage(uint8_t devId, uint8_t modId, uint16_t offset = 0)
{
    std::string text = record(0x06, 0, {devId, modId});
    // A type-04 record holds the upper 16 bits of the addresses that follow: 0x0020 gives the base
    // 0x00200000, to which the data record's 16-bit offset is added.
    text += record(0x04, 0, {0x00, 0x20});
    text += record(0x00, offset, {0xDE, 0xAD, 0xBE, 0xEF});
    text += record(0x05, 0, {0x00, 0x20, 0x00, 0x00});
    text += record(0x01, 0, {});
    return QByteArray::fromStdString(text);
}

// The bytes 04 00 00 00 01 02 03 04 add up to 0x0E, so a correct record would end in F2, its two's
// complement, instead of FF.
const QByteArray badHex = ":0400000001020304FF\r\n";   // checksum wrong

using Files = std::vector<std::pair<QString, QByteArray>>;

// Each test runs in a fresh working directory, as the tool reads ./firmware.
class Catalogue : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes its files into the
    // directory the program was started from. The working directory belongs to the whole process,
    // hence it is saved first.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        // A computer's own trust never reaches these tests.
        PackageTrust::setSystemLocationForTests({dir.path() + "/system/trusted-keys", dir.path() + "/system/kelvane.conf"});
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time QTemporaryDir deletes it; Windows will not remove a directory that is in use as the
    // current one.
    void TearDown() override { QDir::setCurrent(previous); }

public:
    // Public and static so that the lambdas in the case tables can call it without a fixture
    // object. A failed ASSERT leaves only this function, and the calling test carries on with the
    // failure recorded. Missing parent folders are made, and a file of the same name is replaced.
    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Creates the folder even for an empty list. Files from an earlier call stay unless the new
    // list names them again, so a test that writes twice must overwrite whatever it wants gone.
    static void writeLoose(const Files& files)
    {
        QDir().mkpath("firmware");
        for (const auto& f : files)
            writeFile("firmware/" + f.first, f.second);
    }
    // Members are stored uncompressed when `stored`, so a test can change their bytes in place.
    static void writeZip(const QString& name, const Files& entries, bool stored = false)
    {
        // The name is appended to "firmware/", so a name such as "../outside.zip" puts the archive
        // beside the folder. The folder has to exist first for that path to resolve.
        QDir().mkpath("firmware");
        QuaZip zip("firmware/" + name);
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        for (const auto& e : entries) {
            QuaZipFile file(&zip);
            // Method 0 is ZIP's plain storage: the member's text then stands unchanged in the
            // archive, where replaced() can find it. With Z_DEFLATED the search for a HEX record
            // would come up empty.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(e.first), nullptr, 0, stored ? 0 : Z_DEFLATED));
            file.write(e.second);
            file.close();
        }
        // Closing writes the central directory, without which the file could not be read back as
        // an archive.
        zip.close();
    }

protected:
    QTemporaryDir dir;
    QString previous;
};

// Four elements should become packages: element names are free, a nested element counts on its
// own, and "Root" is not the skipped "root" because the comparison respects letter case.
const QByteArray twoPackages =
    "<?xml version=\"1.0\"?>\n<root>\n"
    "  <package ARM=\"arm.hex\" C28=\"c28.hex\" info=\"Both cores\"/>\n"
    "  <anything info=\"Outer\" ARM=\"arm.hex\"><inner info=\"Inner\" C28=\"c28.hex\"/></anything>\n"
    "  <Root info=\"Capital root\"/>\n"
    "</root>\n";

TEST_F(Catalogue, LooseFolderReadsEveryElementButRootInDocumentOrder)
{
    writeLoose({{"fw.xml", twoPackages}, {"arm.hex", hexImage(2, 1)}, {"c28.hex", hexImage(1, 1, 0x10)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareFolder(list));
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[0].info, "Both cores");
    EXPECT_EQ(list[0].armFile, "arm.hex");
    EXPECT_EQ(list[0].c28File, "c28.hex");
    EXPECT_EQ(list[1].info, "Outer");
    EXPECT_EQ(list[2].info, "Inner");
    EXPECT_EQ(list[3].info, "Capital root");
    EXPECT_FALSE(list[3].armImage);
    EXPECT_FALSE(list[3].c28Image);
    ASSERT_TRUE(list[0].armImage && list[0].c28Image);
    // 0x0102 is devId 2 in the low byte and modId 1 in the high byte, as passed to hexImage(2, 1).
    EXPECT_EQ(list[0].armImage->identity(), 0x0102);
    EXPECT_EQ(list[0].c28Image->identity(), 0x0101);
    // Base 0x00200000 from the type-04 record plus the offset 0x10 given to hexImage.
    EXPECT_EQ(list[0].c28Image->chunks().begin()->first, 0x00200010u);
    // Outer and Inner each name one file. Neither may take over the image of the element around it
    // or inside it.
    EXPECT_FALSE(list[1].c28Image);
    EXPECT_FALSE(list[2].armImage);
}

// The files are written in the reverse of the expected order. In plain byte order "B.XML" would
// also come before "a.xml", so the result shows that descriptions are sorted without regard to
// case. The empty description adds no package and does not fail the load.
TEST_F(Catalogue, LooseFolderListsUpperCaseSuffixAndAcceptsSubfoldersAndEmptyFiles)
{
    writeLoose({{"B.XML", "<root><p info=\"second\" ARM=\"sub/dir/arm.hex\"/></root>"},
                {"a.xml", "<root><p info=\"first\" C28=\"c28.hex\"/></root>"},
                {"empty.xml", ""},
                {"sub/dir/arm.hex", hexImage(2, 1)},
                {"c28.hex", hexImage(1, 1)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareFolder(list));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].info, "first");
    EXPECT_EQ(list[1].info, "second");
    ASSERT_TRUE(list[1].armImage);
    EXPECT_EQ(list[1].armImage->identity(), 0x0102);
}

// Windows' file system and its zip library's lookup ignore letter case; POSIX ones do not.
#ifdef _WIN32
constexpr bool namesIgnoreCase = true;
#else
constexpr bool namesIgnoreCase = false;
#endif

// One folder content that the loose layout must refuse. An empty file list stands for a missing
// firmware folder.
struct LooseFault {
    const char* name;
    Files files;
    // Set for a fault that consists of letter case alone: where names ignore case, the same files
    // must load.
    bool faultOnlyWhereCaseCounts = false;
};
// GoogleTest calls this to print the parameter in its messages; without it the struct would appear
// as a dump of raw bytes.
void PrintTo(const LooseFault& f, std::ostream* out) { *out << f.name; }

class LooseFolderFaults : public Catalogue, public ::testing::WithParamInterface<LooseFault> {};

// The firmware folder is created only if the case has files, as writeLoose would create it even
// for an empty list. outside.hex is a sound image, so a name that reached it would load and fail
// the test.
TEST_P(LooseFolderFaults, FailTheLoad)
{
    if (!GetParam().files.empty())
        writeLoose(GetParam().files);
    // Data outside the firmware folder that a name might reach.
    writeFile("outside.hex", hexImage(2, 1));
    QList<FirmwareInfo> list;
    // The right-hand side is true for one combination only, a fault of letter case on a platform
    // that ignores case; in every other case the load must return false.
    EXPECT_EQ(loadFirmwareFolder(list), GetParam().faultOnlyWhereCaseCounts && namesIgnoreCase);
}

// The name goes into the attribute as it is, without XML escaping, so callers must pass names free
// of quotes, ampersands and angle brackets.
QByteArray armOnly(const char* file)
{
    return QByteArray("<root><p info=\"x\" ARM=\"") + file + "\"/></root>";
}

// The case names become parts of the test names, so they may contain only letters, digits and
// underscores and must differ from one another. In the parent-part cases "../outside.hex" leads
// from the firmware folder to a file that exists and parses, which leaves the name itself as the
// ground for refusal.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, LooseFolderFaults,
    ::testing::Values(LooseFault{"NoFolder", {}},
                      LooseFault{"NoDescription", {{"arm.hex", hexImage(2, 1)}}},
                      LooseFault{"MissingHex", {{"fw.xml", armOnly("arm.hex")}}},
                      LooseFault{"WrongLetterCase", {{"fw.xml", armOnly("ARM.hex")}, {"arm.hex", hexImage(2, 1)}}, true},
                      LooseFault{"MalformedXml",
                                 {{"fw.xml", "<root><p info=\"x\" ARM=\"arm.hex\"/><oops></root>"},
                                  {"arm.hex", hexImage(2, 1)}}},
                      LooseFault{"UnparseableHex", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", badHex}}},
                      LooseFault{"ParentPart", {{"fw.xml", armOnly("../outside.hex")}}},
                      LooseFault{"HiddenParentPart", {{"fw.xml", armOnly("sub/../../outside.hex")}}},
                      LooseFault{"BackslashParentPart", {{"fw.xml", armOnly("..\\outside.hex")}}}),
    [](const ::testing::TestParamInfo<LooseFault>& info) { return std::string(info.param.name); });

// Kept apart from the table because the absolute path depends on the temporary directory and is
// known only once the test runs. The file exists and holds a sound image, so a missing or damaged
// file cannot be what fails the load.
TEST_F(Catalogue, LooseFolderRefusesAnAbsoluteNameThatExists)
{
    writeFile("outside.hex", hexImage(2, 1));
    const QByteArray absolute = QFileInfo("outside.hex").absoluteFilePath().toUtf8();
    writeLoose({{"fw.xml", armOnly(absolute.constData())}});
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadFirmwareFolder(list));
}

// b.zip is created first, so the expected order comes from the names and not from the time of
// creation. The upper-case suffix of A.ZIP must be accepted as well.
TEST_F(Catalogue, ArchivesAreReadInCaseInsensitiveNameOrder)
{
    writeZip("b.zip", {{"fw.xml", "<root><p info=\"from b\" ARM=\"arm.hex\"/></root>"}, {"arm.hex", hexImage(2, 1)}});
    writeZip("A.ZIP", {{"fw.xml", "<root><p info=\"from A\" C28=\"c28.hex\"/></root>"}, {"c28.hex", hexImage(1, 1)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareArchives(list));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].info, "from A");
    EXPECT_EQ(list[1].info, "from b");
    EXPECT_EQ(list[0].c28Image->identity(), 0x0101);
    EXPECT_EQ(list[1].armImage->identity(), 0x0102);
}

// In an archive, a package whose member is not found stays in the list with an empty image, where
// the loose layout fails the whole load. The description in MORE.XML must add nothing: five
// packages are expected, all from fw.xml.
TEST_F(Catalogue, ArchiveLayoutToleratesWhatTheLooseLayoutRefuses)
{
    writeFile("outside.hex", hexImage(2, 1));
    writeZip("fw.zip",
             {{"MORE.XML", "<root><p info=\"not a description\" ARM=\"arm.hex\"/></root>"},
              {"fw.xml",
               "<root><p info=\"missing\" ARM=\"none.hex\"/>"
               "<p info=\"parent\" ARM=\"../outside.hex\"/>"
               "<p info=\"case\" ARM=\"ARM.hex\"/>"
               "<p info=\"nested\" C28=\"sub/c28.hex\"/>"
               "<p info=\"before error\" ARM=\"arm.hex\"/></root>"},
              {"arm.hex", hexImage(2, 1)},
              {"../outside.hex", hexImage(2, 1)},
              {"sub/c28.hex", hexImage(1, 1)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareArchives(list));
    ASSERT_EQ(list.size(), 5);
    // 0xFFFF is the identity of an image that had no identity record, here the empty image given
    // for a member that was not found. The "case" entry finds arm.hex only where the lookup
    // ignores letter case.
    const std::vector<std::pair<const char*, uint16_t>> expected{
        {"missing", 0xFFFF}, {"parent", 0xFFFF}, {"case", namesIgnoreCase ? 0x0102 : 0xFFFF}, {"nested", 0x0101}, {"before error", 0x0102}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(list[i].info, expected[i].first);
        // Each package here names a single file, so whichever pointer is set is the one to check.
        // It must be non-null even for a missing member.
        const auto& image = list[i].armImage ? list[i].armImage : list[i].c28Image;
        ASSERT_TRUE(image);
        EXPECT_EQ(image->identity(), expected[i].second);
    }
    // Two decoys exist for this name, a file on disk and a member called "../outside.hex". An
    // image without data shows that neither was read.
    EXPECT_TRUE(list[1].armImage->chunks().empty());
}

// The steps build on one another in the same directory: no folder, an empty folder, a file that is
// not an archive, then a sound archive with a bad member.
TEST_F(Catalogue, ArchiveFailures)
{
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadFirmwareArchives(list)) << "no folder";
    QDir().mkpath("firmware");
    EXPECT_FALSE(loadFirmwareArchives(list)) << "no archive";
    writeFile("firmware/broken.zip", "this is not a zip archive");
    EXPECT_FALSE(loadFirmwareArchives(list)) << "unreadable archive";
    // Removed so that the next refusal can come only from the HEX text in fw.zip.
    QFile::remove("firmware/broken.zip");
    writeZip("fw.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", badHex}});
    EXPECT_FALSE(loadFirmwareArchives(list)) << "unparseable HEX";
}

// ---- damaged firmware: refused, with the file and the record named ----

QByteArray replaced(QByteArray text, const QByteArray& from, const QByteArray& to)
{
    // Changes the first occurrence only. The expectation guards against a pattern that is no
    // longer there, for instance after a change to hexImage. Replacements of equal length keep the
    // offsets inside a ZIP archive valid.
    const int at = text.indexOf(from);
    EXPECT_GE(at, 0) << from.constData();
    return text.replace(at, from.size(), to);
}

// The identity record, a data record and the rest of hexImage(2, 1), to be damaged one way or another.
const QByteArray dataRecord = QByteArray::fromStdString(record(0x00, 0, {0xDE, 0xAD, 0xBE, 0xEF}));
// record() computes a fitting checksum for the changed byte, so this line is a valid HEX record.
// It is as long as dataRecord and can replace it inside an archive, where only the member's CRC
// gives the change away.
const QByteArray changedDataRecord = QByteArray::fromStdString(record(0x00, 0, {0xDE, 0xAD, 0xBE, 0xEE}));

// One way to damage firmware, shared by the loose and the archive tests. In the first the function
// receives the HEX text, in the second the bytes of the whole ZIP file.
struct Damage {
    const char* name;
    std::function<QByteArray(const QByteArray&)> damage;
    const char* reason;   // what the log says after the file's name
};
void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

const std::vector<Damage> hexDamages{
    {"StartMarkTurnedIntoX", [](const QByteArray& t) { return replaced(t, "\r\n:", "\r\nx"); },
     "Line 2 Unexpected 'x' where a record should start"},
    {"CutAtLineBoundary", [](const QByteArray& t) { return t.left(t.indexOf(dataRecord) + dataRecord.size()); },
     "Line 4 No end-of-file record: the file is truncated"},
};

class DamagedLooseHex : public Catalogue, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLooseHex, IsRefusedWithFileAndRecord)
{
    // The damage is done before the file is written, and the description stays sound, so arm.hex
    // is the one thing wrong in the folder.
    writeLoose({{"fw.xml", armOnly("arm.hex")}, {"arm.hex", GetParam().damage(hexImage(2, 1))}});
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    std::string cause;
    EXPECT_FALSE(loadCatalogue(list, true, &cause));
    EXPECT_EQ(log.str(), std::string("firmware/arm.hex: ") + GetParam().reason + "\n");
    // The returned cause is the log line without its line break, and the log holds nothing besides
    // that line.
    EXPECT_EQ(cause + "\n", log.str());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DamagedLooseHex, ::testing::ValuesIn(hexDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The archive is written with the sound text, then its stored bytes are changed in place, as a
// damaged copy would be: the member's CRC no longer matches.
const std::vector<Damage> memberDamages{
    {"StartMarkTurnedIntoX", [](const QByteArray& zip) { return replaced(zip, "\r\n:", "\r\nx"); },
     "is damaged: its CRC does not match"},
    {"RecordChangedWithItsChecksum", [](const QByteArray& zip) { return replaced(zip, dataRecord, changedDataRecord); },
     "is damaged: its CRC does not match"},
};

class DamagedArchiveMember : public Catalogue, public ::testing::WithParamInterface<Damage> {};

// The archive is built with stored members, read back, altered at unchanged length and written
// over itself. Its directory and offsets stay valid, so the load gets as far as checking the
// member.
TEST_P(DamagedArchiveMember, IsRefusedWithArchiveAndMember)
{
    writeZip("fw.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", hexImage(2, 1)}}, true);
    QFile zip("firmware/fw.zip");
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    const QByteArray damaged = GetParam().damage(zip.readAll());
    // Closed before the path is written again, since an open handle can block that on Windows.
    zip.close();
    writeFile("firmware/fw.zip", damaged);
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    std::string cause;
    EXPECT_FALSE(loadCatalogue(list, false, &cause));
    EXPECT_EQ(log.str(), std::string("firmware/fw.zip: arm.hex: ") + GetParam().reason + "\n");
    EXPECT_EQ(cause + "\n", log.str());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DamagedArchiveMember, ::testing::ValuesIn(memberDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Changing x to y leaves the XML well formed and the package complete, so parsing alone would not
// notice. The load has to compare the CRC of the description too.
TEST_F(Catalogue, DamagedDescriptionMemberFailsTheLoad)
{
    const QByteArray description = armOnly("arm.hex");
    writeZip("fw.zip", {{"fw.xml", description}, {"arm.hex", hexImage(2, 1)}}, true);
    QFile zip("firmware/fw.zip");
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    const QByteArray damaged = replaced(zip.readAll(), "info=\"x\"", "info=\"y\"");
    zip.close();
    writeFile("firmware/fw.zip", damaged);
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadCatalogue(list, false));
    EXPECT_EQ(log.str(), "firmware/fw.zip: fw.xml: is damaged: its CRC does not match\n");
}

TEST_F(Catalogue, TruncatedArchiveMemberIsRefused)
{
    const QByteArray cut = hexImage(2, 1).left(hexImage(2, 1).indexOf(dataRecord) + dataRecord.size());
    writeZip("fw.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", cut}});
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    std::string cause;
    EXPECT_FALSE(loadCatalogue(list, false, &cause));
    EXPECT_EQ(log.str(), "firmware/fw.zip: arm.hex: Line 4 No end-of-file record: the file is truncated\n");
    EXPECT_EQ(cause, "firmware/fw.zip: arm.hex: Line 4 No end-of-file record: the file is truncated");
}

// ---- hostile catalogue ----

const QByteArray oversized(maxFirmwareTextBytes + 1, ' ');

// The four steps put the excess into a loose HEX file, a loose description, a packed description
// and a packed HEX file. They share one log capture, which is cleared in between so that each
// comparison sees only its own message.
TEST_F(Catalogue, OversizedFilesAreRefusedByName)
{
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;

    writeLoose({{"fw.xml", armOnly("arm.hex")}, {"arm.hex", oversized}});
    EXPECT_FALSE(loadCatalogue(list, true));
    EXPECT_EQ(log.str(), "firmware/arm.hex: holds more than 64 MiB of text\n");

    log.clear();
    // Also writes a sound arm.hex over the oversized one from the step before; otherwise that file
    // could still be a cause of failure.
    writeLoose({{"fw.xml", "<root><p info=\"" + oversized + "\"/></root>"}, {"arm.hex", hexImage(2, 1)}});
    EXPECT_FALSE(loadCatalogue(list, true));
    EXPECT_EQ(log.str(), "firmware/fw.xml: holds more than 64 MiB of text\n");

    log.clear();
    // The markup around the letters takes the text past the bound. A run of one letter deflates to
    // a small fraction of its length, so it is the unpacked size that has to be limited, not the
    // size of the archive.
    writeZip("big.zip", {{"fw.xml", "<root><p info=\"" + QByteArray(maxFirmwareTextBytes, 'a') + "\"/></root>"}});
    EXPECT_FALSE(loadCatalogue(list, false));
    EXPECT_EQ(log.str(), "firmware/big.zip: fw.xml: holds more than 64 MiB of text\n");

    log.clear();
    QFile::remove("firmware/big.zip");
    // The member begins with a complete image including its end-of-file record, so stopping at
    // that record is not enough: the text behind it counts as well.
    writeZip("big.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", hexImage(2, 1) + oversized}});
    EXPECT_FALSE(loadCatalogue(list, false));
    EXPECT_EQ(log.str(), "firmware/big.zip: arm.hex: holds more than 64 MiB of text\n");
}

// The padding brings the file to exactly maxFirmwareTextBytes. Together with the test above, which
// goes one byte over, this fixes the bound as inclusive, and it shows that blanks after the
// end-of-file record do no harm.
TEST_F(Catalogue, TextUpToTheBoundIsRead)
{
    writeLoose({{"fw.xml", armOnly("arm.hex")},
                {"arm.hex", hexImage(2, 1) + QByteArray(maxFirmwareTextBytes - hexImage(2, 1).size(), ' ')}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadCatalogue(list, true));
    EXPECT_EQ(list[0].armImage->identity(), 0x0102);
}

// Links, devices and FIFOs as POSIX systems have them (a Windows shortcut is a plain file).
#ifndef _WIN32
// Opens the write end of a FIFO after a while, so a reader stuck in open() would get free; the
// flag tells whether that was ever needed.
class FifoUnblocker {
public:
    // The thread waits up to 50 × 100 ms, about five seconds, or until finish() is called, and
    // then probes the path once. The path is relative, so the object must be gone before TearDown
    // changes the working directory; as a local of the test body it is.
    explicit FifoUnblocker(std::string path)
        : thread_([this, path] {
              for (int i = 0; i < 50 && !done_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              // lstat does not follow links, so a link to a device is left alone, as is a regular
              // file or a missing one. Only a real FIFO is opened.
              struct stat status {};
              if (::lstat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
                  return;
              // Opening a FIFO for writing with O_NONBLOCK fails unless a reader has it open.
              // Success therefore means that the load was stuck as a reader, and the same open
              // releases it.
              const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0) {
                  unblocked_ = true;
                  ::close(fd);
              }
          })
    {
    }
    // Destroying a thread that is still joinable would end the program, so the join must also
    // happen when a test leaves early through an ASSERT.
    ~FifoUnblocker() { finish(); }
    // May be called more than once: the second call finds nothing to join and returns the same
    // flag. It can take up to 100 ms, until the thread wakes from its sleep. The flag is read
    // after the join, when it can no longer change.
    bool finish()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return unblocked_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> unblocked_{false};
    // Declared last because members are initialised in order of declaration: the thread starts at
    // once and uses both flags, which must exist by then.
    std::thread thread_;
};

// One kind of file system entry in place of a plain file, with the result and the exact log text
// expected from a loose load.
struct Special {
    const char* name;
    // Runs inside the test body, after the working directory is set and the sound files are
    // written, so its relative paths end up in the temporary directory.
    std::function<void()> make;   // makes firmware/arm.hex (or fw.xml) into something other than a regular file in the folder
    bool loads;
    const char* log;
};
void PrintTo(const Special& s, std::ostream* out) { *out << s.name; }

class SpecialFiles : public Catalogue, public ::testing::WithParamInterface<Special> {};

// The folder is complete except for arm.hex, which make() supplies in most cases. The unblocker is
// started for every case but acts only if arm.hex is a FIFO, so a load that blocks shows up as a
// failed expectation and not as a hanging test run.
TEST_P(SpecialFiles, OnlyRegularFilesInsideTheFolderAreOpened)
{
    QDir().mkpath("firmware/sub");
    writeFile("outside.hex", hexImage(2, 1));
    writeFile("firmware/sub/real.hex", hexImage(2, 1));
    writeFile("firmware/fw.xml", armOnly("arm.hex"));
    GetParam().make();
    FifoUnblocker unblocker("firmware/arm.hex");
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    EXPECT_EQ(loadCatalogue(list, true), GetParam().loads);
    EXPECT_FALSE(unblocker.finish()) << "the load waited in open()";
    EXPECT_EQ(log.str(), GetParam().log);
}

// Relative link targets are resolved from the folder that holds the link, so "../outside.hex"
// means the file beside firmware. The last case loads: a link is acceptable as long as it ends at
// a regular file inside the folder.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, SpecialFiles,
    ::testing::Values(
        Special{"LinkToDevZero", [] { QFile::link("/dev/zero", "firmware/arm.hex"); }, false,
                "firmware/arm.hex: is not a regular file (a FIFO or device)\n"},
        Special{"LinkToDevNull", [] { QFile::link("/dev/null", "firmware/arm.hex"); }, false,
                "firmware/arm.hex: is not a regular file (a FIFO or device)\n"},
        Special{"Fifo", [] { ::mkfifo("firmware/arm.hex", 0600); }, false, "firmware/arm.hex: is not a regular file (a FIFO or device)\n"},
        Special{"Folder", [] { QDir().mkpath("firmware/arm.hex"); }, false, "firmware/arm.hex: is a folder, not a file\n"},
        Special{"LinkOutOfTheFolder", [] { QFile::link("../outside.hex", "firmware/arm.hex"); }, false,
                "firmware/arm.hex: leads outside the firmware folder\n"},
        Special{"LinkToTheFolderAbove",
                [] {
                    // The name "up/outside.hex" contains no parent part and looks harmless as
                    // text. It leaves the folder only through this link, so the check has to be
                    // made on the resolved path.
                    QFile::link("..", "firmware/up");
                    QFile description("firmware/fw.xml");
                    description.open(QIODevice::WriteOnly | QIODevice::Truncate);
                    description.write(armOnly("up/outside.hex"));
                },
                false, "firmware/up/outside.hex: leads outside the firmware folder\n"},
        Special{"DanglingLink", [] { QFile::link("nowhere.hex", "firmware/arm.hex"); }, false,
                "firmware/arm.hex: is a link that leads nowhere\n"},
        Special{"DescriptionLinkOutOfTheFolder",
                [] {
                    // The description is moved out and linked back under its old name, so its
                    // content is still sound and its location is the only ground for refusal.
                    QFile::rename("firmware/fw.xml", "outside.xml");
                    QFile::link("../outside.xml", "firmware/fw.xml");
                },
                false, "firmware/fw.xml: leads outside the firmware folder\n"},
        Special{"LinkInsideTheFolder", [] { QFile::link("sub/real.hex", "firmware/arm.hex"); }, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Catalogue, ArchiveLinkOutOfTheFolderIsRefused)
{
    // Ends up beside the firmware folder, because writeZip puts "firmware/" in front of the name.
    // The archive would load if it were read, so the refusal must come from where the link leads.
    writeZip("../outside.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", hexImage(2, 1)}});
    ASSERT_TRUE(QFile::link("../outside.zip", "firmware/fw.zip"));
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadCatalogue(list, false));
    EXPECT_EQ(log.str(), "firmware/fw.zip: leads outside the firmware folder\n");
}

// The folder listing itself leaves out devices, FIFOs and dangling links.
TEST_F(Catalogue, SpecialFilesAreNotListed)
{
    // Both entries carry names the load looks for, fw.zip for archives and fw.xml for loose files,
    // so each mode meets one of them. The unblocker watches the FIFO, where a careless open would
    // wait for a writer.
    QDir().mkpath("firmware");
    ASSERT_EQ(::mkfifo("firmware/fw.zip", 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", "firmware/fw.xml"));
    FifoUnblocker unblocker("firmware/fw.zip");
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadCatalogue(list, false));
    EXPECT_FALSE(loadCatalogue(list, true));
    EXPECT_FALSE(unblocker.finish()) << "the load waited in open()";
}
#endif

// ---- every refusal of the front ends' load names its cause ----

struct FolderProblem {
    const char* name;
    // Passed as the second argument of loadCatalogue: true reads loose files, false reads
    // archives.
    bool looseFolder;
    std::function<void()> make;
    // Only a beginning is compared because the rest varies, such as the directory the folder is
    // missing from or the XML parser's own wording.
    std::string cause;   // the start of the cause
};
void PrintTo(const FolderProblem& p, std::ostream* out) { *out << p.name; }

class FolderProblems : public Catalogue, public ::testing::WithParamInterface<FolderProblem> {};

// make() runs before the unblocker starts, so a FIFO it creates is already there. For the other
// cases the unblocker finds no FIFO and does nothing.
TEST_P(FolderProblems, NameTheirCause)
{
    GetParam().make();
#ifndef _WIN32
    FifoUnblocker unblocker("firmware/fw.zip");
#endif
    testsupport::LogCapture log;
    QList<FirmwareInfo> list;
    std::string cause;
    EXPECT_FALSE(loadCatalogue(list, GetParam().looseFolder, &cause));
    // Cuts the cause to the expected length before comparing; if they differ, the full cause is
    // printed.
    EXPECT_EQ(cause.substr(0, GetParam().cause.size()), GetParam().cause) << cause;
    // The whole cause must also appear in the log, whatever else was logged around it.
    EXPECT_NE(log.str().find(cause), std::string::npos) << log.str();
}

// A function rather than a plain table, so that the cases needing FIFOs and links can be appended
// where the platform has them. The lambdas are only stored here and run later, inside the test's
// own directory.
std::vector<FolderProblem> folderProblems()
{
    std::vector<FolderProblem> cases{
        FolderProblem{"MissingFolder", false, [] {}, "./firmware: the firmware folder does not exist in "},
        FolderProblem{"FileInsteadOfFolder", true, [] { Catalogue::writeFile("firmware", "not a folder"); },
                      "./firmware: the firmware folder does not exist in "},
        FolderProblem{"EmptyFolder", false, [] { QDir().mkpath("firmware"); },
                      "./firmware: holds no firmware archive (*.zip)"},
        FolderProblem{"EmptyLooseFolder", true, [] { Catalogue::writeLoose({{"arm.hex", hexImage(2, 1)}}); },
                      "./firmware: holds no package description (*.xml)"},
        FolderProblem{"MalformedArchiveDescription", false,
                      [] { Catalogue::writeZip("fw.zip", {{"fw.xml", "<root><p info=\"x\" ARM=\"arm.hex\"</root>"}}); },
                      "firmware/fw.zip: fw.xml: is not a well-formed description (line 1: "},
        FolderProblem{"GarbageArchiveDescription", false, [] { Catalogue::writeZip("fw.zip", {{"fw.xml", "\x01\x02 not xml"}}); },
                      "firmware/fw.zip: fw.xml: is not a well-formed description (line 1: "},
        FolderProblem{"MalformedLooseDescription", true, [] { Catalogue::writeLoose({{"fw.xml", "<root><p></root>"}}); },
                      "firmware/fw.xml: is not a well-formed description (line 1: "}};
#ifndef _WIN32
    // Neither entry is listed as a candidate, so the folder counts as empty. The cause must still
    // name what was passed over, or a user who sees a file there would be puzzled by the message.
    cases.insert(cases.end(), {
        FolderProblem{"OnlyAFifo", false, [] { QDir().mkpath("firmware"); ::mkfifo("firmware/fw.zip", 0600); },
                      "./firmware: holds no firmware archive (*.zip); passed over, as not regular files: fw.zip"},
        FolderProblem{"OnlyALinkToNothing", true,
                      [] {
                          QDir().mkpath("firmware");
                          QFile::link("nowhere.xml", "firmware/fw.xml");
                      },
                      "./firmware: holds no package description (*.xml); passed over, as not regular files: fw.xml"}
    });
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FolderProblems, ::testing::ValuesIn(folderProblems()),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder listing leaves such names out; the refusal still names them. (Windows names are
// UTF-16: there is no such name.)
TEST_F(Catalogue, ANameThatIsNotUtf8IsNamedAsTheCause)
{
#ifdef _WIN32
    GTEST_SKIP() << "file names are UTF-16 on Windows";
#endif
    writeZip("fw.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", hexImage(2, 1)}});
    // Uses the C function because it passes the bytes on unchanged, while a QString would be
    // encoded on the way. The byte 0xFF never occurs in valid UTF-8.
    ASSERT_EQ(::rename("firmware/fw.zip", "firmware/fw\xff.zip"), 0);
    QList<FirmwareInfo> list;
    std::string cause;
    EXPECT_FALSE(loadCatalogue(list, false, &cause));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands in the message
    // for the undecodable byte.
    EXPECT_EQ(cause, "./firmware: holds no firmware archive (*.zip); passed over, as their names are not valid UTF-8 "
                     "(rename them): fw\xEF\xBF\xBD.zip");
    ::unlink("firmware/fw\xff.zip");   // a name the temporary folder's own clean-up cannot remove
}

// Every package naming one file gets the one image parsed from it.
TEST_F(Catalogue, EachHexFileIsParsedOncePerLoad)
{
    // The loose description alternates between "arm.hex" and "./arm.hex", so sharing has to work
    // on the resolved file and not on the spelling. The archive uses a single spelling throughout.
    QByteArray looseDescription = "<root>";
    QByteArray archiveDescription = "<root>";
    for (int i = 0; i < 1000; ++i) {
        looseDescription += i % 2 ? "<p ARM=\"arm.hex\" C28=\"c28.hex\"/>" : "<p ARM=\"./arm.hex\" C28=\"./c28.hex\"/>";
        archiveDescription += "<p ARM=\"arm.hex\" C28=\"c28.hex\"/>";
    }
    // Where letter case counts, a name differing from another in case alone is another file.
    const int packages = namesIgnoreCase ? 1000 : 1001;
    // Adds package 1001, whose name differs from the others only in letter case and must not be
    // given their image.
    if (!namesIgnoreCase) {
        looseDescription += "<p ARM=\"ARM.HEX\"/>";
        archiveDescription += "<p ARM=\"ARM.HEX\"/>";
    }
    looseDescription += "</root>";
    archiveDescription += "</root>";
    writeLoose({{"fw.xml", looseDescription}, {"arm.hex", hexImage(2, 1)}, {"c28.hex", hexImage(1, 1)}});
    writeZip("fw.zip", {{"fw.xml", archiveDescription}, {"arm.hex", hexImage(2, 1)}, {"c28.hex", hexImage(1, 1)}});

    QList<FirmwareInfo> loose;
    QList<FirmwareInfo> archived;
    // Skipped where case is ignored, since there it would overwrite arm.hex. Its identity differs
    // from that of arm.hex, so a mix-up would be visible.
    if (!namesIgnoreCase)
        writeFile("firmware/ARM.HEX", hexImage(3, 1));   // another file for the loose layout, none in the archive
    ASSERT_TRUE(loadCatalogue(loose, true));
    ASSERT_TRUE(loadCatalogue(archived, false));
    for (const QList<FirmwareInfo>* list : {&loose, &archived}) {
        ASSERT_EQ(list->size(), packages);
        for (int i = 0; i < 1000; ++i) {
            // Compares pointers, not contents: two equal images parsed separately would fail here.
            ASSERT_EQ((*list)[i].armImage, list->first().armImage) << i;
            ASSERT_EQ((*list)[i].c28Image, list->first().c28Image) << i;
        }
        EXPECT_NE(list->first().armImage, list->first().c28Image);
        if (!namesIgnoreCase) {
            EXPECT_NE(list->last().armImage, list->first().armImage);
        }
    }
    if (!namesIgnoreCase) {
        // 0x0103 is devId 3 with modId 1, from the separate ARM.HEX file. The archive has no such
        // member, so its last package gets an empty image with identity 0xFFFF.
        EXPECT_EQ(loose.last().armImage->identity(), 0x0103);
        EXPECT_EQ(archived.last().armImage->identity(), 0xFFFF);
    }
}

// Builds a package without touching the disk. An empty file name means the package has no such
// part; an id of -2 leaves the image null although the file is named, and -1 gives an image
// without identity.
FirmwareInfo package(const char* armFile, int armId, const char* c28File, int c28Id)
{
    FirmwareInfo p;
    p.armFile = armFile;
    p.c28File = c28File;
    p.info = QString("%1/%2").arg(armFile, c28File);
    auto image = [](int id) {
        auto m = std::make_shared<MemoryData>();
        if (id >= 0) {
            // Low byte first, as in the type-06 record: 0x0102 becomes the bytes 02 01, that is
            // devId 2 and modId 1.
            const uint8_t bytes[2] = {uint8_t(id & 0xFF), uint8_t(id >> 8)};
            m->deviceInfo(bytes, 2);
        }
        return m;
    };
    if (*armFile && armId != -2)
        p.armImage = image(armId);
    if (*c28File && c28Id != -2)
        p.c28Image = image(c28Id);
    return p;
}

DeviceInfo device(int devId, int modId)
{
    DeviceInfo d;
    d.devId = uint8_t(devId);
    d.modId = uint8_t(modId);
    return d;
}

TEST(Matching, KeepsPackagesWhoseImagesFitBothLoadersInCatalogueOrder)
{
    // Identity -1: no type-06 record (0xFFFF); -2: named but never loaded.
    const QList<FirmwareInfo> catalogue{
        package("a.hex", 0x0102, "c.hex", 0x0101),   // fits
        package("a.hex", 0x0103, "c.hex", 0x0101),   // wrong ARM module
        package("", 0, "c.hex", 0x0101),             // C28 only: fits whatever the M3 says
        package("a.hex", 0x0102, "", 0),             // ARM only: fits
        package("", 0, "", 0),                       // no images: never
        package("a.hex", -1, "", 0),                 // no identity record
        package("a.hex", -2, "c.hex", 0x0101),       // named ARM file without image
    };
    // The first device is compared with the ARM image and the second with the C28 image, so 0x0102
    // and 0x0101 are the identities that fit. A package must have at least one image, and every
    // file it names must have an image that fits.
    const auto matches = matchingFirmware(catalogue, device(2, 1), device(1, 1));
    ASSERT_EQ(matches.size(), 3);
    EXPECT_EQ(matches[0].info, catalogue[0].info);
    EXPECT_EQ(matches[1].info, catalogue[2].info);
    EXPECT_EQ(matches[2].info, catalogue[3].info);

    // Loaders that never sent their device information match nothing, not even an image
    // without identity record (0xFFFF, as an empty image from a missing member has).
    EXPECT_TRUE(matchingFirmware(catalogue, device(255, 255), device(255, 255)).isEmpty());
}

// Dots are harmless inside a longer part, as in "a..b.hex" or "..a.hex"; a part that is exactly
// ".." is refused wherever it stands, even in "a/..", which would not leave the folder.
// Backslashes and drive letters are judged alike on every platform.
TEST(Names, StayInsideTheFolder)
{
    for (const char* good : {"a.hex", "sub/a.hex", "sub\\a.hex", "a..b.hex", "..a.hex"})
        EXPECT_TRUE(isNameInsideFolder(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "\\share\\a.hex", "C:a.hex", "c:/a.hex", "..", "../a.hex",
                            "sub/../../a.hex", "sub\\..\\..\\a.hex", "a/.."})
        EXPECT_FALSE(isNameInsideFolder(bad)) << bad;
}

}  // namespace

namespace {

// An image as a generator of one-byte records writes it: 64 KiB of data at 0x00200000.
QByteArray oneByteRecords(uint8_t devId)
{
    std::string text = record(0x06, 0, {devId, 1}) + record(0x04, 0, {0x00, 0x20});
    // The counter is wider than the 16-bit record address, because a uint16_t would wrap to 0 and
    // never reach 0x10000. The value address * 7 is cut to a byte, so address 40 gives 280 - 256 =
    // 24.
    for (uint32_t address = 0; address < 0x10000; ++address)
        text += record(0x00, uint16_t(address), {uint8_t(address * 7)});
    return QByteArray::fromStdString(text + record(0x01, 0, {}));
}

// Adjacent records make one run of bytes (memory for the data, not per record), and the images
// of a catalogue together are bounded: a load beyond the bound fails, naming the files.
TEST_F(Catalogue, ImagesTakeMemoryForTheirDataAndTogetherAreBounded)
{
    writeZip("fw.zip", {{"fw.xml", "<root><p info=\"one\" ARM=\"a.hex\" C28=\"b.hex\"/><p info=\"two\" ARM=\"c.hex\"/></root>"},
                        {"a.hex", oneByteRecords(2)},
                        {"b.hex", oneByteRecords(1)},
                        {"c.hex", oneByteRecords(2)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareArchives(list));
    ASSERT_EQ(list.size(), 2);
    // The 65,536 records of each image must have merged into a single chunk. The capacity may be
    // up to twice the size, which leaves room for a buffer that grows by doubling.
    for (const auto& image : {list[0].armImage, list[0].c28Image, list[1].armImage}) {
        ASSERT_EQ(image->chunks().size(), 1u);
        EXPECT_EQ(image->chunks().begin()->second.size(), 0x10000u);
        EXPECT_LE(image->chunks().begin()->second.capacity(), 0x20000u);
    }

    testsupport::LogCapture log;
    // Two images of 64 KiB leave 160 - 128 = 32 KiB, less their bookkeeping, which the messages
    // below give as 31 whole KiB for the third.
    EXPECT_FALSE(loadFirmwareArchives(list, 160 * 1024));
    const std::string text = log.str();
    // The third image is refused while it is read, once it takes what the first two left.
    EXPECT_NE(text.find("firmware/fw.zip: c.hex: Line "), std::string::npos) << text;
    EXPECT_NE(text.find(" The image takes more than 31 KiB of memory, all that the catalogue's bound leaves for it\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("The firmware images take more than 160 KiB in all: firmware/fw.zip: a.hex (64 KiB), "
                        "firmware/fw.zip: b.hex (64 KiB), firmware/fw.zip: c.hex (over 31 KiB)\n"),
              std::string::npos)
        << text;
    // Each image's bookkeeping counts beside its bytes.
    EXPECT_FALSE(loadFirmwareArchives(list, 192 * 1024));
    // The data alone is 3 × 64 = 192 KiB, so that bound is just too small, while one more KiB must
    // cover the bookkeeping of all three images.
    EXPECT_TRUE(loadFirmwareArchives(list, 193 * 1024)) << log.str();

    // Records at separate addresses make a chunk each, whose bookkeeping far outweighs its byte:
    // 2,000 of them once counted as 2 KiB.
    std::string scattered = record(0x04, 0, {0x00, 0x20});
    // The step of 2 leaves a gap of one byte after each record, so none of the 2,000 can merge
    // with its neighbour.
    for (uint32_t address = 0; address < 4000; address += 2)
        scattered += record(0x00, uint16_t(address), {uint8_t(address)});
    writeZip("fw.zip", {{"fw.xml", "<root><p info=\"one\" ARM=\"s.hex\"/></root>"},
                        {"s.hex", QByteArray::fromStdString(scattered + record(0x01, 0, {}))}});
    // The data is only 2,000 bytes. Failing at 160 KiB and loading at 256 KiB puts the counted
    // cost between about 82 and 131 bytes per chunk.
    EXPECT_FALSE(loadFirmwareArchives(list, 160 * 1024));
    EXPECT_NE(log.str().find("firmware/fw.zip: s.hex (over 160 KiB)"), std::string::npos) << log.str();
    ASSERT_TRUE(loadFirmwareArchives(list, 256 * 1024)) << log.str();
    // The first entry must now be s.hex, so this also relies on a load replacing what the list
    // held from the earlier one.
    EXPECT_EQ(list[0].armImage->chunks().size(), 2000u);
    EXPECT_GT(list[0].armImage->memoryBytes(), 2000u * 64);
}

}  // namespace
