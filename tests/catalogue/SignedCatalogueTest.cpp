// The catalogue with trusted keys: a package is taken in only with a valid signature by one of
// them; every other package is left out with its reason in the log, and the rest still load.
#include "images/FirmwareCatalogue.h"
#include "harness/HexText.h"
#include "images/PackageTrust.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Upper address record 0x0020 plus offset 0x8000 puts the four fill bytes at 0x208000, which is
// where the parameterised test looks for them. Images with the same devId and another fill differ
// only in their data, so either one parses in place of the other.
QByteArray hexImage(uint8_t devId, uint8_t fill)
{
    using hextest::record;
    return QByteArray::fromStdString(record(6, 0, {devId, 1}) + "\n" + record(4, 0, {0x00, 0x20}) + "\n" +
                                     record(0, 0x8000, {fill, fill, fill, fill}) + "\n" + hextest::eofRecord + "\n");
}

// Chosen before a package is written, because the file names, the signature name and the mode
// passed to loadCatalogue() follow from it.
enum class Layout { Archive, Loose };

// Each construction makes a new key pair, so two Keys built with the same name share only the
// name. The name goes into signature and public key files, and it is what the log reports as the
// signer.
struct Key {
    explicit Key(const char* keyName) : name(keyName) { signing::makeKeyPair(publicKey, secretKey); }
    std::string name;
    signing::PublicKey publicKey;
    signing::SecretKey secretKey;
};

// Two packages of one file each: the one a case tampers with ("fw") and a sound one ("other").
class SignedCatalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(signing::ready());
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        // loadCatalogue() is given no folder and the helpers use relative paths, so the working
        // folder decides which "firmware" is written and read. Without this step a test would
        // touch the folder it was started from.
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        QDir().mkpath("firmware");
        // Relative to the working folder the test made, so that messages name short paths.
        PackageTrust::setSystemLocationForTests({"system/trusted-keys", "system/kelvane.conf"});
        // The setting is static and outlives a fixture; a folder named by an earlier test would
        // otherwise add its keys here.
        PackageTrust::setNamedKeyFolder({});
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time QTemporaryDir removes it. Some platforms refuse to delete a folder that is still the
    // current one.
    void TearDown() override { QDir::setCurrent(previous); }

    // Replaces whatever the file held; the parent folder must exist already. A failed ASSERT
    // returns from this helper only, so the calling test is marked as failed but runs on.
    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // A file that cannot be opened reads as empty, the same as a file with no bytes.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The bare name without "firmware/". In the loose layout the description stands for the whole
    // package, so the signature of "fw" is fw.zip.sig or fw.xml.sig.
    QString packageFile(const QString& base) const
    {
        return base + (layout == Layout::Archive ? ".zip" : ".xml");
    }
    // A description naming base-arm.hex, and that HEX file; in one archive or loose.
    void writePackage(const QString& base, const QByteArray& description, const QByteArray& hex) const
    {
        // Must match the name that description() puts into the ARM attribute, or the description
        // points to a file that is not there.
        const QString hexName = base + "-arm.hex";
        if (layout == Layout::Loose) {
            writeFile("firmware/" + base + ".xml", description);
            writeFile("firmware/" + hexName, hex);
            return;
        }
        // mdCreate starts a new archive over an existing one, so writing a package again leaves no
        // members from the previous round. A signature file next to it is not touched.
        QuaZip zip("firmware/" + base + ".zip");
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        for (const auto& [name, bytes] : {std::pair(base + ".xml", description), std::pair(hexName, hex)}) {
            QuaZipFile member(&zip);
            ASSERT_TRUE(member.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
            member.write(bytes);
            // QuaZip writes one member at a time, so each has to be closed before the next is
            // opened; closing the archive afterwards writes its directory.
            member.close();
        }
        zip.close();
    }
    // The text is inserted without XML escaping, so info and base must not hold quotes, "<" or
    // "&". For "fw" and "Subject" the result holds info="Subject" ARM="fw-arm.hex".
    static QByteArray description(const QString& base, const QString& info)
    {
        return "<root><p info=\"" + info.toUtf8() + "\" ARM=\"" + base.toUtf8() + "-arm.hex\"/></root>\r\n";
    }
    // Signs what is on disk at this moment, so the package has to be written first and any later
    // change to it makes the signature stale. An existing signature is replaced, which is how a
    // case changes the signer.
    void sign(const QString& base, const Key& key) const
    {
        // Filled by the call below but not needed here; only the manifest goes into the signature.
        QList<FirmwareInfo> packages;
        signing::Manifest files;
        ASSERT_TRUE(readPackageForSigning("firmware/" + packageFile(base), packages, files));
        const std::string text =
            signing::writeSignatureFile(key.name, packageFile(base).toStdString(), files, key.secretKey);
        ASSERT_FALSE(text.empty());
        writeFile("firmware/" + packageFile(base) + ".sig", QByteArray::fromStdString(text));
    }
    // Installed by the administrator: in the system location.
    static void trust(const Key& key, const QString& folder = "system/trusted-keys")
    {
        // The key file is named after the key, for example system/trusted-keys/owner.pub. Trusting
        // a different Key of the same name in the same folder would therefore overwrite the first
        // instead of adding one.
        QDir().mkpath(folder);
        writeFile(folder + "/" + QString::fromStdString(key.name) + ".pub",
                  QByteArray::fromStdString(signing::writePublicKeyFile(key.name, key.publicKey)));
    }
    // For loads that are meant to succeed, even when single packages are refused. Tests that
    // expect the whole load to fail call loadCatalogue() themselves. logText receives only what
    // was logged during this one load.
    QList<FirmwareInfo> load(std::string& logText) const
    {
        testsupport::LogCapture log;
        QList<FirmwareInfo> list;
        EXPECT_TRUE(loadCatalogue(list, layout == Layout::Loose));
        logText = log.str();
        return list;
    }

    // Tests that do not set it work with zip archives.
    Layout layout = Layout::Archive;
    // Generated anew for every test. The tests put owner and second into the system folder;
    // stranger's key never goes there, so its signatures count only where a case names another
    // folder holding it.
    Key owner{"owner"}, second{"second"}, stranger{"stranger"};
    QTemporaryDir dir;
    QString previous;
};

// The one alteration apply() makes once both packages are signed and owner is trusted. None and
// SecondTrustedKey leave "fw" acceptable; the others must get it refused.
enum class Change {
    None,
    HexByte,
    Description,
    HexSwapped,
    UntrustedSigner,
    Malformed,
    Truncated,
    Empty,
    NamesAnotherPackage,
    NoSignature,
    SecondTrustedKey,
};

struct Case {
    // Becomes part of the generated test name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    Change change;
    // After "firmware/fw.zip: refused: " (fw.xml in the loose layout); empty: taken in. "%1" is
    // the package file name of the layout, "%2" that of the other package.
    const char* refusal;
};

// Eleven cases in two layouts give 22 tests. A refusal is matched together with the line end after
// it, so each text must be the complete reason and not just its beginning.
const Case cases[] = {
    {"ValidSignature", Change::None, ""},
    {"OneHexByteChanged", Change::HexByte, "fw-arm.hex changed after signing"},
    {"DescriptionChanged", Change::Description, "fw.xml changed after signing"},
    {"HexSwappedForAnotherPackages", Change::HexSwapped, "fw-arm.hex changed after signing"},
    {"SignedByAnUntrustedKey", Change::UntrustedSigner, "signed by an unknown key (stranger)"},
    {"MalformedSignature", Change::Malformed, "the signature file is malformed: line 2: expected \"key ...\""},
    {"TruncatedSignature", Change::Truncated,
     "the signature file is malformed: line 4: the line has no end: the file is truncated"},
    {"EmptySignature", Change::Empty, "the signature file is malformed: the file is empty"},
    {"SignatureNamingAnotherPackage", Change::NamesAnotherPackage, "the signature file names another package (%2)"},
    {"NoSignature", Change::NoSignature, "no signature (%1.sig)"},
    {"SecondTrustedKey", Change::SecondTrustedKey, ""},
};

class SignedCatalogueCases : public SignedCatalogue, public ::testing::WithParamInterface<std::tuple<Case, Layout>> {
protected:
    // Expects both packages written and signed and owner trusted. The cases that rewrite the
    // package leave its signature alone, so the signed digests no longer fit the files; the others
    // alter the signature or the set of trusted keys.
    void apply(Change change)
    {
        const QString signature = "firmware/" + packageFile("fw") + ".sig";
        switch (change) {
        case Change::None:
            break;
        case Change::HexByte: {
            // The data record changed with its checksum, so that the file still parses.
            const auto data = [](uint8_t last) {
                // record() works out the checksum: the bytes of the original record add up to
                // 0x308, giving F8, and with the last byte A0 they add up to 0x307, giving F9. A
                // stale checksum would make the file fail as HEX, and the digest check would go
                // untested.
                return QByteArray::fromStdString(hextest::record(0, 0x8000, {0xA1, 0xA1, 0xA1, last}));
            };
            // Both records come from the same helper as the image, so the search text matches the
            // line exactly. If the address or fill in hexImage() changes, this lambda has to
            // follow, or nothing is replaced and the case tests an untouched package.
            writePackage("fw", description("fw", "Subject"), fwHex().replace(data(0xA1), data(0xA0)));
            break;
        }
        case Change::Description:
            // The HEX file is written again with the same bytes, so the refusal has to name fw.xml
            // and not fw-arm.hex.
            writePackage("fw", description("fw", "Subject, improved"), fwHex());
            break;
        case Change::HexSwapped:
            // The foreign image is well formed and has the same device id, so only its digest
            // gives it away. It is stored under the old name fw-arm.hex, which is the name the
            // refusal reports.
            writePackage("fw", description("fw", "Subject"), otherHex());
            break;
        case Change::UntrustedSigner:
            sign("fw", stranger);
            break;
        case Change::Malformed:
            writeFile(signature, readFile(signature).replace("\nkey ", "\nsigner "));
            break;
        case Change::Truncated:
            writeFile(signature, readFile(signature).left(120));
            break;
        case Change::Empty:
            // The file exists but holds nothing, which is reported differently from a missing
            // signature.
            writeFile(signature, "");
            break;
        case Change::NamesAnotherPackage:
            // This is a genuine signature by the trusted owner, so neither the key nor the format
            // is at fault; the refusal must come from the package name inside it.
            writeFile(signature, readFile("firmware/" + packageFile("other") + ".sig"));
            break;
        case Change::NoSignature:
            QFile::remove(signature);
            break;
        case Change::SecondTrustedKey:
            // Adds second.pub beside owner.pub. "other" keeps its signature by owner, so the load
            // has to accept two signers side by side.
            trust(second);
            sign("fw", second);
            break;
        }
    }
    static QByteArray fwHex() { return hexImage(2, 0xA1); }
    static QByteArray otherHex() { return hexImage(2, 0xB2); }
};

// The order matters: the layout decides the file names, signing needs the finished files, and
// apply() comes last because it alters a correctly signed state. "other" is never altered and must
// load in every case.
TEST_P(SignedCatalogueCases, TakesInOnlyValidlySignedPackages)
{
    const auto& [c, packageLayout] = GetParam();
    layout = packageLayout;
    writePackage("fw", description("fw", "Subject"), fwHex());
    writePackage("other", description("other", "Other"), otherHex());
    sign("fw", owner);
    sign("other", owner);
    trust(owner);
    apply(c.change);

    std::string log;
    const QList<FirmwareInfo> list = load(log);
    const std::string fw = "firmware/" + packageFile("fw").toStdString();
    // Texts without a placeholder pass through unchanged. "no signature (%1.sig)" becomes "no
    // signature (fw.zip.sig)" for an archive and "no signature (fw.xml.sig)" for loose files.
    const std::string refusal = QString(c.refusal)
                                    .replace("%1", packageFile("fw"))
                                    .replace("%2", packageFile("other"))
                                    .toStdString();
    const std::string fwSigner = c.change == Change::SecondTrustedKey ? "second" : "owner";
    if (refusal.empty()) {
        // Fatal on purpose, since the lines below index the list; the same holds for the image
        // pointer before it is dereferenced.
        ASSERT_EQ(list.size(), 2) << log;
        EXPECT_EQ(list[0].info, "Subject");
        EXPECT_EQ(list[0].signer.toStdString(), fwSigner);
        ASSERT_TRUE(list[0].armImage);
        // 0x208000 is the upper address 0x0020 shifted left by 16 bits plus the record offset
        // 0x8000, as laid out in hexImage().
        EXPECT_EQ(list[0].armImage->chunks().at(0x208000), std::vector<uint8_t>(4, 0xA1));
        EXPECT_NE(log.find(fw + ": signed by " + fwSigner + "\n"), std::string::npos) << log;
    } else {
        ASSERT_EQ(list.size(), 1) << log;
        // A refused package must not be reported as signed as well, not even when its signature
        // comes from a trusted key and only the files differ.
        EXPECT_EQ(log.find(fw + ": signed by"), std::string::npos) << log;
        EXPECT_NE(log.find(fw + ": refused: " + refusal + "\n"), std::string::npos) << log;
    }
    // The sound package is last either way: second of two when "fw" is taken in, the only entry
    // when it is refused.
    EXPECT_EQ(list.back().info, "Other");
    EXPECT_EQ(list.back().signer, "owner");
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SignedCatalogueCases,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(Layout::Archive, Layout::Loose)),
                         [](const auto& info) {
                             // Gives names such as ValidSignatureZip and ValidSignatureLoose, so a
                             // failure shows the case and the layout.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Layout::Archive ? "Zip" : "Loose");
                         });

TEST_F(SignedCatalogue, WithoutTrustedKeysNothingIsCheckedAndNothingIsSigned)
{
    // The archives of the first round are still in "firmware" during the second, so a count of two
    // also shows that the loose load does not add them.
    for (Layout each : {Layout::Archive, Layout::Loose}) {
        layout = each;
        writePackage("fw", description("fw", "Subject"), hexImage(2, 0xA1));
        writePackage("other", description("other", "Other"), hexImage(2, 0xB2));
        sign("other", stranger);   // a signature nobody trusts is not looked at either
        std::string log;
        const QList<FirmwareInfo> list = load(log);
        ASSERT_EQ(list.size(), 2);
        EXPECT_TRUE(list[0].signer.isEmpty());
        EXPECT_TRUE(list[1].signer.isEmpty());
        // Nothing at all may be logged, neither a signer nor a remark on the signature by
        // stranger.
        EXPECT_EQ(log, "");
    }
}

// A site that installed a key it cannot use means to check packages: the load fails rather than
// going on unchecked.
TEST_F(SignedCatalogue, UnusableTrustedKeysFailTheLoad)
{
    writePackage("fw", description("fw", "Subject"), hexImage(2, 0xA1));
    // A good key is present throughout, so the cases show that one unusable key beside it is
    // enough to fail the load.
    trust(owner);
    // Same name as owner but a different key pair, which is what makes the second case a conflict
    // and not a copy.
    const Key otherOwner("owner");
    const struct {
        const char* what;
        QString file;
        QByteArray text;
        std::string message;
    } cases[] = {
        {"malformed", "system/trusted-keys/broken.pub", "kelvane-public-key 1\nname broken\n",
         "system/trusted-keys/broken.pub: not a usable trusted key: line 3: \"key\" is missing: the file is truncated\n"},
        {"two keys, one name", "system/trusted-keys/owner2.pub",
         QByteArray::fromStdString(signing::writePublicKeyFile("owner", otherOwner.publicKey)),
         "system/trusted-keys/owner2.pub: another trusted key has the name owner\n"},
    };
    for (const auto& c : cases) {
        writeFile(c.file, c.text);
        testsupport::LogCapture log;
        QList<FirmwareInfo> list;
        EXPECT_FALSE(loadCatalogue(list, false)) << c.what;
        // Compared as a whole: the fault in the keys is the only thing logged, with no line about
        // the package.
        EXPECT_EQ(log.str(), c.message) << c.what;
        // Leaves only owner.pub behind, so the next case and the check after the loop do not meet
        // this fault again.
        QFile::remove(c.file);
    }
    // The same key installed twice is one key.
    writeFile("system/trusted-keys/copy.pub", readFile("system/trusted-keys/owner.pub"));
    // Needed only now: with a usable trusted key the load goes on to the packages, where an
    // unsigned one would be refused.
    sign("fw", owner);
    std::string log;
    EXPECT_EQ(load(log).size(), 1) << log;
}

// A member appended under a name the archive already holds (in any letter case) once went
// unhashed while the catalogue parsed it: such an archive is refused, signed or not.
TEST_F(SignedCatalogue, ArchivesWithTwoMembersOfOneNameFailTheLoad)
{
    const struct {
        const char* what;
        QString name;
        QByteArray bytes;
    } cases[] = {
        {"description again", "fw.xml", description("fw", "Relabelled")},
        {"description in other case", "FW.xml", "<root><p info=\"Dropped\"/></root>"},
        {"HEX file again", "fw-arm.hex", hexImage(2, 0xEE)},
        {"HEX file in other case", "FW-Arm.HEX", hexImage(2, 0xEE)},
    };
    for (const bool trusted : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (trusted ? ", trusted key" : ", no key"));
            // Creates the archive afresh, which drops the member appended in the previous round.
            // The signature made next covers just the two original members.
            writePackage("fw", description("fw", "Subject"), hexImage(2, 0xA1));
            sign("fw", owner);
            if (trusted)
                trust(owner);
            else
                QDir("system/trusted-keys").removeRecursively();
            {
                // The inner block ends the life of the QuaZip object, whose destructor closes the
                // archive and so writes its directory before the load below reads it.
                QuaZip zip("firmware/fw.zip");
                // mdAdd keeps the existing members and appends, which is how one archive comes to
                // hold the same name twice.
                ASSERT_TRUE(zip.open(QuaZip::mdAdd));
                QuaZipFile member(&zip);
                ASSERT_TRUE(member.open(QIODevice::WriteOnly, QuaZipNewInfo(c.name)));
                member.write(c.bytes);
                member.close();
            }
            testsupport::LogCapture log;
            QList<FirmwareInfo> list;
            // The whole load fails, unlike a bad signature, which costs only the one package. The
            // result must be the same with and without a trusted key.
            EXPECT_FALSE(loadCatalogue(list, false));
            // The message gives the stored name first and then the appended one in its own
            // spelling, for example "fw.xml and FW.xml".
            const std::string first = QString(c.name).toLower() == "fw.xml" ? "fw.xml" : "fw-arm.hex";
            EXPECT_NE(log.str().find("firmware/fw.zip: holds two members of one name, " + first + " and " +
                                     c.name.toStdString() + " (letter case does not tell names apart)\n"),
                      std::string::npos)
                << log.str();
            EXPECT_EQ(log.str().find("signed by"), std::string::npos) << log.str();
            signing::Manifest files;
            // Signing refuses the archive too, so no valid signature can be made for its ambiguous
            // contents.
            EXPECT_FALSE(readPackageForSigning("firmware/fw.zip", list, files));
        }
    }
}

#ifndef _WIN32
// A trust location that exists but cannot be used once loaded no key, and every unsigned package
// went through unchecked: now the load fails, naming the path and the reason.
TEST_F(SignedCatalogue, UnusableTrustLocationsFailTheLoad)
{
    // Left unsigned: with no trust location at all it would load, so a location that was silently
    // skipped would show up as a successful load.
    writePackage("fw", description("fw", "Subject"), hexImage(2, 0xA1));
    const QByteArray ownerKey = QByteArray::fromStdString(signing::writePublicKeyFile(owner.name, owner.publicKey));
    const struct {
        const char* what;
        // Builds one broken location, starting from an empty "system" folder and no named folder.
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"folder is a plain file", [] { writeFile("system/trusted-keys", "owner"); },
         "system/trusted-keys: is not a folder"},
        {"folder is a link to nothing", [] { ASSERT_EQ(::symlink("nowhere", "system/trusted-keys"), 0); },
         "system/trusted-keys: is a link that leads nowhere"},
        {"folder cannot be listed",
         [&] {
             QDir().mkpath("system/trusted-keys");
             // The key has to be written before the permissions are taken away, since afterwards
             // nothing can be created in the folder.
             writeFile("system/trusted-keys/owner.pub", ownerKey);
             ::chmod("system/trusted-keys", 0);
         },
         "system/trusted-keys: cannot be read (no permission)"},
        {"only key is a FIFO",
         [] {
             QDir().mkpath("system/trusted-keys");
             // Opening a FIFO for reading normally blocks until a writer appears, so the load has
             // to recognise the kind of file first; otherwise the test would hang instead of
             // failing.
             ASSERT_EQ(::mkfifo("system/trusted-keys/owner.pub", 0644), 0);
         },
         "system/trusted-keys/owner.pub: not a usable trusted key: is not a regular file (a FIFO or device)"},
        {"only key is hidden",
         [&] {
             QDir().mkpath("system/trusted-keys");
             writeFile("system/trusted-keys/.owner.pub", ownerKey);
         },
         "system/trusted-keys/.owner.pub: not a usable trusted key: a hidden file (rename it to trust the key, or "
         "remove it)"},
        {"key is a folder", [] { QDir().mkpath("system/trusted-keys/owner.pub"); },
         "system/trusted-keys/owner.pub: not a usable trusted key: is a folder, not a file"},
        {"key is a link to nothing",
         [] {
             QDir().mkpath("system/trusted-keys");
             ASSERT_EQ(::symlink("gone.key", "system/trusted-keys/owner.pub"), 0);
         },
         "system/trusted-keys/owner.pub: not a usable trusted key: is a link that leads nowhere"},
        {"policy is a folder", [] { QDir().mkpath("system/kelvane.conf"); },
         "system/kelvane.conf: is a folder, not a file"},
        {"policy is malformed", [] { writeFile("system/kelvane.conf", "# site policy\nrequire-signed yes\n"); },
         "system/kelvane.conf: not a usable policy: line 2: expected \"key = value\""},
        {"named folder missing", [] { PackageTrust::setNamedKeyFolder("dev-keys"); },
         "dev-keys: does not exist (named on the command line)"},
        {"named folder is a FIFO",
         [] {
             ASSERT_EQ(::mkfifo("dev-keys", 0644), 0);
             PackageTrust::setNamedKeyFolder("dev-keys");
         },
         "dev-keys: is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod("system/trusted-keys", 0755);
        // The mode is restored just before this because a folder without permissions cannot be
        // emptied, and the leftovers would spoil the next case.
        QDir("system").removeRecursively();
        QFile::remove("system/trusted-keys");
        // Removes the FIFO that one case creates outside "system".
        QFile::remove("dev-keys");
        PackageTrust::setNamedKeyFolder({});
        QDir().mkpath("system");
        c.make();
        // Permission bits do not stop root from listing a folder, so the expected failure cannot
        // occur there. The next round, or the chmod after the loop, restores the mode.
        if (::geteuid() == 0 && std::string(c.what) == "folder cannot be listed")
            continue;   // the administrator reads every folder
        testsupport::LogCapture log;
        QList<FirmwareInfo> list;
        std::string cause;
        EXPECT_FALSE(loadCatalogue(list, false, &cause));
        EXPECT_TRUE(list.isEmpty());
        // The caller receives the bare message, while the log carries the same text with a line
        // end.
        EXPECT_EQ(cause, c.message);
        EXPECT_NE(log.str().find(c.message + "\n"), std::string::npos) << log.str();
    }
    ::chmod("system/trusted-keys", 0755);
    // The last case leaves dev-keys named, and this setting is not tied to the fixture.
    PackageTrust::setNamedKeyFolder({});
}
#endif

// Anyone who can write the working folder once added a key every user trusted. Keys now come
// only from the system location and a folder named on the command line; the administrator's
// policy may refuse every unsigned package.
TEST_F(SignedCatalogue, TrustComesFromTheSystemAndTheNamedFolderOnly)
{
    writePackage("fw", description("fw", "Subject"), hexImage(2, 0xA1));
    writePackage("other", description("other", "Other"), hexImage(2, 0xB2));
    // The two packages have different signers, so the list of packages taken in shows directly
    // which keys were trusted.
    sign("fw", owner);
    sign("other", stranger);
    const struct {
        const char* what;
        std::function<void()> make;
        std::vector<std::pair<const char*, const char*>> taken;   // info, signer
        // Each of these lines must occur in the log; further lines are allowed.
        std::vector<std::string> logged;
    } cases[] = {
        {"a key in the working folder", [this] { trust(stranger, "trusted-keys"); },
         {{"Subject", ""}, {"Other", ""}},
         {"./trusted-keys is not read: trusted keys belong in system/trusted-keys\n"}},
        {"a key in the system folder", [this] { trust(owner); }, {{"Subject", "owner"}},
         {"firmware/other.zip: refused: signed by an unknown key (stranger)\n"}},
        {"a key in the folder named on the command line",
         [this] {
             trust(stranger, "dev-keys");
             PackageTrust::setNamedKeyFolder("dev-keys");
         },
         {{"Other", "stranger"}}, {"firmware/fw.zip: refused: signed by an unknown key (owner)\n"}},
        {"keys in both", [this] {
             trust(owner);
             trust(stranger, "dev-keys");
             PackageTrust::setNamedKeyFolder("dev-keys");
         },
         {{"Subject", "owner"}, {"Other", "stranger"}}, {}},
        {"signatures required, no key",
         [] {
             writeFile("system/kelvane.conf", "require-signed = yes\n");
             // Leaves one package with a signature by an unknown key and one with none, so both
             // kinds of refusal appear in one load.
             QFile::remove("firmware/other.zip.sig");
         },
         {},
         {"firmware/fw.zip: refused: signed by an unknown key (owner)\n",
          "firmware/other.zip: refused: unsigned packages are not accepted on this computer (require-signed in "
          "system/kelvane.conf)\n"}},
        {"signatures required, a key", [this] {
             // A byte order mark, a comment, another setting and CRLF line ends come before or
             // around the requirement, and none of them may keep it from taking effect.
             writeFile("system/kelvane.conf", "\xEF\xBB\xBF# written by the installer\r\nhistory = https://x/\r\n"
                                              "require-signed = yes\r\n");
             trust(owner);
         },
         {{"Subject", "owner"}}, {"firmware/other.zip: refused: signed by an unknown key (stranger)\n"}},
        {"signatures not required, no key", [] { writeFile("system/kelvane.conf", "require-signed = no\n"); },
         {{"Subject", ""}, {"Other", ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir("system").removeRecursively();
        QDir("trusted-keys").removeRecursively();
        QDir("dev-keys").removeRecursively();
        PackageTrust::setNamedKeyFolder({});
        QDir().mkpath("system");
        // Done in each round because one case deletes this signature; the one for "fw" stays valid
        // throughout.
        sign("other", stranger);
        c.make();
        std::string log;
        const QList<FirmwareInfo> list = load(log);
        std::vector<std::pair<std::string, std::string>> taken, expected;
        for (const FirmwareInfo& package : list)
            taken.emplace_back(package.info.toStdString(), package.signer.toStdString());
        for (const auto& [info, signer] : c.taken)
            expected.emplace_back(info, signer);
        // Compares the order as well as the contents, so packages must come out as "fw" before
        // "other".
        EXPECT_EQ(taken, expected) << log;
        for (const std::string& line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    PackageTrust::setNamedKeyFolder({});
}

// Needs no fixture, since readTrustPolicy() works on bytes in memory and touches no files.
TEST(TrustPolicyFile, ReadsTheInstallersFormatAndNamesTheLineOfAFault)
{
    const struct {
        const char* text;
        bool readable;
        bool requireSigned;
        std::string reason;
        const char* history;
    } cases[] = {
        {"", true, false, "", ""},
        {"require-signed = yes\n", true, true, "", ""},
        {"require-signed=yes", true, true, "", ""},
        {"  # comment\n\n\trequire-signed =  no  \r\n", true, false, "", ""},
        {"\xEF\xBB\xBFrequire-signed = yes\r\n", true, true, "", ""},
        {"history = postgresql://db.example.org/kelvane\nrequire-signed = yes\n", true, true, "",
         "postgresql://db.example.org/kelvane"},
        {"history =  /srv/kelvane/history.sqlite \n", true, false, "", "/srv/kelvane/history.sqlite"},
        {"history =\n", false, false, "line 1: \"history\" needs a file or a postgresql:// URL", ""},
        {"history = a\nhistory = b\n", false, false, "line 2: \"history\" is given a second time", ""},
        {"require-signed = Yes\n", false, false, "line 1: \"require-signed\" must be yes or no, not \"Yes\"", ""},
        {"require-signed = yes\nrequire-signed = no\n", false, false, "line 2: \"require-signed\" is given a second time", ""},
        {"# ok\nrequire-signed\n", false, false, "line 2: expected \"key = value\"", ""},
        {"= yes\n", false, false, "line 1: expected \"key = value\": the key is missing", ""},
        {"require-signed = yes\nnote = caf\xE9\n", false, false, "line 2: not UTF-8 text", ""},
        {"note = \xC3\x28\nrequire-signed = yes\n", false, false, "line 1: not UTF-8 text", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new policy for each text, so that values a text does not set show their defaults:
        // signatures not required and an empty history.
        TrustPolicy policy;
        std::string reason;
        EXPECT_EQ(readTrustPolicy(QByteArray(c.text), policy, reason), c.readable);
        // Checked for readable texts too, where the reason must stay empty.
        EXPECT_EQ(reason, c.reason);
        // After a fault the contents of the policy are left unchecked, so the expected values in
        // those rows carry no meaning.
        if (c.readable) {
            EXPECT_EQ(policy.requireSigned, c.requireSigned);
            EXPECT_EQ(policy.history.toStdString(), c.history);
        }
    }
}

// A package is signed from wherever its owner builds it; the signature holds once it is copied
// into ./firmware, and a package whose HEX files fail to parse cannot be signed.
TEST_F(SignedCatalogue, SigningReadsThePackageFromItsOwnFolder)
{
    QDir().mkpath("build");
    writeFile("build/fw.xml", description("fw", "Subject"));
    writeFile("build/fw-arm.hex", hexImage(2, 0xA1));
    QList<FirmwareInfo> packages;
    signing::Manifest files;
    ASSERT_TRUE(readPackageForSigning("build/fw.xml", packages, files));
    ASSERT_EQ(packages.size(), 1);
    ASSERT_EQ(files.size(), 2u);
    // The description comes first, and the names carry no "build/". That is why a signature can
    // still match after the files are copied to another folder.
    EXPECT_EQ(files[0].name, "fw.xml");
    EXPECT_EQ(files[1].name, "fw-arm.hex");
    const QByteArray hex = hexImage(2, 0xA1);
    // The digest is taken over the bytes of the file as stored, not over the parsed image, so even
    // a change of line ends would break a signature.
    EXPECT_TRUE(signing::sameDigest(files[1].digest, signing::sha256(hex.constData(), static_cast<size_t>(hex.size()))));

    // The bytes before the checksum add up to 0x0E, so the correct checksum would be F2; FF makes
    // the record invalid.
    writeFile("build/fw-arm.hex", ":0400000001020304FF\n");
    testsupport::LogCapture log;
    EXPECT_FALSE(readPackageForSigning("build/fw.xml", packages, files));
    EXPECT_NE(log.str().find("build/fw-arm.hex: "), std::string::npos) << log.str();
    // A HEX file on its own is no package. The refusal is logged with its path, in the same
    // capture as the parse error above.
    EXPECT_FALSE(readPackageForSigning("build/fw-arm.hex", packages, files));
    EXPECT_NE(log.str().find("build/fw-arm.hex: is neither a zip archive nor an XML description\n"), std::string::npos);
}

}  // namespace
