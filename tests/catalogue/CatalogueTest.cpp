#include "images/FirmwareCatalogue.h"
#include "tests/support/HexText.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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
    text += record(0x04, 0, {0x00, 0x20});
    text += record(0x00, offset, {0xDE, 0xAD, 0xBE, 0xEF});
    text += record(0x05, 0, {0x00, 0x20, 0x00, 0x00});
    text += record(0x01, 0, {});
    return QByteArray::fromStdString(text);
}

const QByteArray badHex = ":0400000001020304FF\r\n";   // checksum wrong

using Files = std::vector<std::pair<QString, QByteArray>>;

// Each test runs in a fresh working directory, as the tool reads ./firmware.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
    }
    void TearDown() override { QDir::setCurrent(previous); }

    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static void writeLoose(const Files& files)
    {
        QDir().mkpath("firmware");
        for (const auto& f : files)
            writeFile("firmware/" + f.first, f.second);
    }
    static void writeZip(const QString& name, const Files& entries)
    {
        QDir().mkpath("firmware");
        QuaZip zip("firmware/" + name);
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        for (const auto& e : entries) {
            QuaZipFile file(&zip);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(e.first)));
            file.write(e.second);
            file.close();
        }
        zip.close();
    }

    QTemporaryDir dir;
    QString previous;
};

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
    EXPECT_EQ(list[0].armImage->identity(), 0x0102);
    EXPECT_EQ(list[0].c28Image->identity(), 0x0101);
    EXPECT_EQ(list[0].c28Image->chunks().begin()->first, 0x00200010u);
    EXPECT_FALSE(list[1].c28Image);
    EXPECT_FALSE(list[2].armImage);
}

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

struct LooseFault {
    const char* name;
    Files files;
};
void PrintTo(const LooseFault& f, std::ostream* out) { *out << f.name; }

class LooseFolderFaults : public Catalogue, public ::testing::WithParamInterface<LooseFault> {};

TEST_P(LooseFolderFaults, FailTheLoad)
{
    if (!GetParam().files.empty())
        writeLoose(GetParam().files);
    // Data outside the firmware folder that a name might reach.
    writeFile("outside.hex", hexImage(2, 1));
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadFirmwareFolder(list));
}

QByteArray armOnly(const char* file)
{
    return QByteArray("<root><p info=\"x\" ARM=\"") + file + "\"/></root>";
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, LooseFolderFaults,
    ::testing::Values(LooseFault{"NoFolder", {}},
                      LooseFault{"NoDescription", {{"arm.hex", hexImage(2, 1)}}},
                      LooseFault{"MissingHex", {{"fw.xml", armOnly("arm.hex")}}},
                      LooseFault{"WrongLetterCase", {{"fw.xml", armOnly("ARM.hex")}, {"arm.hex", hexImage(2, 1)}}},
                      LooseFault{"MalformedXml",
                                 {{"fw.xml", "<root><p info=\"x\" ARM=\"arm.hex\"/><oops></root>"},
                                  {"arm.hex", hexImage(2, 1)}}},
                      LooseFault{"UnparseableHex", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", badHex}}},
                      LooseFault{"ParentPart", {{"fw.xml", armOnly("../outside.hex")}}},
                      LooseFault{"HiddenParentPart", {{"fw.xml", armOnly("sub/../../outside.hex")}}},
                      LooseFault{"BackslashParentPart", {{"fw.xml", armOnly("..\\outside.hex")}}}),
    [](const ::testing::TestParamInfo<LooseFault>& info) { return std::string(info.param.name); });

TEST_F(Catalogue, LooseFolderRefusesAnAbsoluteNameThatExists)
{
    writeFile("outside.hex", hexImage(2, 1));
    const QByteArray absolute = QFileInfo("outside.hex").absoluteFilePath().toUtf8();
    writeLoose({{"fw.xml", armOnly(absolute.constData())}});
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadFirmwareFolder(list));
}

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

TEST_F(Catalogue, ArchiveLayoutToleratesWhatTheLooseLayoutRefuses)
{
    writeFile("outside.hex", hexImage(2, 1));
    writeZip("fw.zip",
             {{"FW.XML", "<root><p info=\"not a description\" ARM=\"arm.hex\"/></root>"},
              {"fw.xml",
               "<root><p info=\"missing\" ARM=\"none.hex\"/>"
               "<p info=\"parent\" ARM=\"../outside.hex\"/>"
               "<p info=\"case\" ARM=\"ARM.hex\"/>"
               "<p info=\"nested\" C28=\"sub/c28.hex\"/>"
               "<p info=\"before error\" ARM=\"arm.hex\"/><broken attr=></root>"},
              {"arm.hex", hexImage(2, 1)},
              {"../outside.hex", hexImage(2, 1)},
              {"sub/c28.hex", hexImage(1, 1)}});
    QList<FirmwareInfo> list;
    ASSERT_TRUE(loadFirmwareArchives(list));
    ASSERT_EQ(list.size(), 5);
    const std::vector<std::pair<const char*, uint16_t>> expected{
        {"missing", 0xFFFF}, {"parent", 0xFFFF}, {"case", 0xFFFF}, {"nested", 0x0101}, {"before error", 0x0102}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(list[i].info, expected[i].first);
        const auto& image = list[i].armImage ? list[i].armImage : list[i].c28Image;
        ASSERT_TRUE(image);
        EXPECT_EQ(image->identity(), expected[i].second);
    }
    EXPECT_TRUE(list[1].armImage->chunks().empty());
}

TEST_F(Catalogue, ArchiveFailures)
{
    QList<FirmwareInfo> list;
    EXPECT_FALSE(loadFirmwareArchives(list)) << "no folder";
    QDir().mkpath("firmware");
    EXPECT_FALSE(loadFirmwareArchives(list)) << "no archive";
    writeFile("firmware/broken.zip", "this is not a zip archive");
    EXPECT_FALSE(loadFirmwareArchives(list)) << "unreadable archive";
    QFile::remove("firmware/broken.zip");
    writeZip("fw.zip", {{"fw.xml", armOnly("arm.hex")}, {"arm.hex", badHex}});
    EXPECT_FALSE(loadFirmwareArchives(list)) << "unparseable HEX";
}

FirmwareInfo package(const char* armFile, int armId, const char* c28File, int c28Id)
{
    FirmwareInfo p;
    p.armFile = armFile;
    p.c28File = c28File;
    p.info = QString("%1/%2").arg(armFile, c28File);
    auto image = [](int id) {
        auto m = std::make_shared<MemoryData>();
        if (id >= 0) {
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
    const auto matches = matchingFirmware(catalogue, device(2, 1), device(1, 1));
    ASSERT_EQ(matches.size(), 3);
    EXPECT_EQ(matches[0].info, catalogue[0].info);
    EXPECT_EQ(matches[1].info, catalogue[2].info);
    EXPECT_EQ(matches[2].info, catalogue[3].info);

    const auto silent = matchingFirmware(catalogue, device(255, 255), device(255, 255));
    ASSERT_EQ(silent.size(), 1);
    EXPECT_EQ(silent[0].info, catalogue[5].info);
}

TEST(Names, StayInsideTheFolder)
{
    for (const char* good : {"a.hex", "sub/a.hex", "sub\\a.hex", "a..b.hex", "..a.hex"})
        EXPECT_TRUE(isNameInsideFolder(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "\\share\\a.hex", "C:a.hex", "c:/a.hex", "..", "../a.hex",
                            "sub/../../a.hex", "sub\\..\\..\\a.hex", "a/.."})
        EXPECT_FALSE(isNameInsideFolder(bad)) << bad;
}

}  // namespace
