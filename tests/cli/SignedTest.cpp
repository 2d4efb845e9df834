// Signed packages end to end: kelvane-cli keygen and sign as a firmware owner runs them, then
// list and program against kelvane-devsim at a site that trusts keys. A refused package is never
// programmed, and the tool says why.
#include "tests/programming/SimHarness.h"
#include "tests/support/CliProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <sys/stat.h>

using namespace simtest;

namespace {

constexpr int cliTimeoutMs = 120000;
constexpr uint16_t httpPort = Simulator::unprivilegedHttpPort;

using testsupport::CliResult;

// The image is one chunk of 0x400 bytes, so it fills 0x208000 up to but not including 0x208400.
// The flash comparison below names that same range, and the changed-byte case edits offset 100 of
// this chunk.
TestImage smallImage(uint32_t seed)
{
    TestImage image;
    image.identity = 0x0102;
    image.start = 0x208000;
    image.chunks.push_back({0x208000, randomBytes(0x400, seed)});
    return image;
}

// Both images have the same identity and start address and differ only in their seed, so a swapped
// arm.hex can be told apart only by its contents.
const TestImage fwImage = smallImage(71), otherImage = smallImage(72);

class SignedCli : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The folders are made up front because
    // opening a file for writing does not create its parent folder.
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid() && state.isValid());
        QDir(work.path()).mkpath("build");
        QDir(work.path()).mkpath("firmware");
    }
    void TearDown() override
    {
        // Only one test starts a simulator, so the pointer is often null here. Stopping it now
        // ends its use of the state folder before that folder is deleted.
        if (sim)
            sim->stop();
    }

    // Keys the test trusts are named on the command line, as a developer names them: the
    // working folder adds no trust. The history goes to the working folder, not the computer's.
    CliResult cli(QStringList args) const
    {
        // The folder is looked for on each call, so trust() takes effect from the next command on,
        // and deleting dev-keys drops the option again.
        if (QFileInfo(path("dev-keys")).isDir())
            args << "--trusted-keys" << path("dev-keys");
        if (args.value(0) == "program" || args.value(0) == "verify")
            args << "--history" << path("history.sqlite");
        return testsupport::runCli(QStringLiteral(KELVANE_CLI), work.path(), args, cliTimeoutMs);
    }
    QString path(const QString& name) const { return work.path() + "/" + name; }
    // The file closes when the helper returns, so the bytes are on disk before the next command
    // reads them. A failed assertion leaves only this helper, not the calling test.
    void writeFile(const QString& name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A missing file and an empty one both come back as an empty array. This name hides
    // simtest::readFile inside the fixture.
    QByteArray readFile(const QString& name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void copy(const QString& from, const QString& to) const { writeFile(to, readFile(from)); }

    // An archive with its description and the HEX file of Core 2.
    void writeZip(const QString& name, const QString& info, const TestImage& image) const
    {
        QuaZip zip(path(name));
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        // The text goes into the XML attribute unescaped, so callers must pass none that holds
        // quotes, ampersands or angle brackets.
        const QByteArray description = "<root><p info=\"" + info.toUtf8() + "\" ARM=\"arm.hex\"/></root>\n";
        for (const auto& [member, bytes] : {std::pair(QString("fw.xml"), description),
                                            std::pair(QString("arm.hex"), QByteArray::fromStdString(image.hexText()))}) {
            // An archive takes one open member at a time, so each is closed before the next is
            // opened.
            QuaZipFile file(&zip);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(member)));
            file.write(bytes);
            file.close();
        }
        // Closing writes the central directory, without which the archive cannot be read.
        zip.close();
    }
    // The pair lands in the working folder as name.secret and name.pub, where sign() and trust()
    // look for them.
    void keygen(const QString& name) const
    {
        const CliResult made = cli({"keygen", name});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // The signature is written beside the package as package.sig and replaces one already there,
    // which the cases that sign a second time rely on.
    void sign(const QString& key, const QString& package) const
    {
        const CliResult signedNow = cli({"sign", "--key", key + ".secret", package});
        ASSERT_EQ(signedNow.exitCode, 0) << signedNow.err;
    }
    // Only the public half is copied. The default folder is the one cli() passes to the tool; a
    // key put in another folder is not named on the command line.
    void trust(const QString& key, const QString& folder = "dev-keys") const
    {
        QDir(work.path()).mkpath(folder);
        copy(key + ".pub", folder + "/" + key + ".pub");
    }
    // Needs a started simulator. No package is named, so the tool itself has to find a fitting one
    // in firmware/.
    CliResult program() const
    {
        return cli({"program", QString::fromStdString(sim->address()), "--http-port", QString::number(httpPort)});
    }
    // Reads the flash from the file the simulator keeps in its state folder, so it can be compared
    // before and after a run.
    std::vector<uint8_t> m3Flash() const { return simtest::readFile(state.path() + "/m3-flash.bin"); }

    QTemporaryDir work;   // the tool's working directory: keys, build/, firmware/, dev-keys/
    QTemporaryDir state;
    // Declared after the folders, so it is destroyed before them.
    std::unique_ptr<Simulator> sim;
};

TEST_F(SignedCli, KeygenMakesAnOwnerOnlySecretAndNeverOverwrites)
{
    keygen("owner");
#ifndef _WIN32  // Windows files take their access from the folder's ACL
    // The keyword struct is needed because a function is also called stat.
    struct stat secret {};
    ASSERT_EQ(::stat(path("owner.secret").toLocal8Bit().constData(), &secret), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
#endif
    EXPECT_TRUE(readFile("owner.pub").startsWith("kelvane-public-key 1\nname owner\nkey "));
    const QByteArray before = readFile("owner.secret");

    const CliResult again = cli({"keygen", "owner"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("owner.pub already exists"), std::string::npos) << again.err;
    EXPECT_EQ(readFile("owner.secret"), before);
    // Exit code 2 marks a command line that is wrong in itself, here a name that would leave the
    // folder, while 1 marks a command that failed.
    EXPECT_EQ(cli({"keygen", "../owner"}).exitCode, 2);

    // A secret that others can read is refused, as is a public key in its place.
    writeZip("build/fw.zip", "Subject", fwImage);
#ifndef _WIN32
    ASSERT_EQ(::chmod(path("owner.secret").toLocal8Bit().constData(), 0644), 0);
    const CliResult exposed = cli({"sign", "--key", "owner.secret", "build/fw.zip"});
    EXPECT_EQ(exposed.exitCode, 1);
    EXPECT_NE(exposed.err.find("owner.secret can be read by other users"), std::string::npos) << exposed.err;
    // The public key gets owner-only access too, so the next refusal must come from its contents
    // and not from the permission check.
    ASSERT_EQ(::chmod(path("owner.pub").toLocal8Bit().constData(), 0600), 0);
#endif
    const CliResult wrongKey = cli({"sign", "--key", "owner.pub", "build/fw.zip"});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_NE(wrongKey.err.find("owner.pub: not a secret key: line 1: expected \"kelvane-secret-key 1\""),
              std::string::npos)
        << wrongKey.err;
    // Neither refused attempt may leave a signature behind.
    EXPECT_FALSE(QFile::exists(path("build/fw.zip.sig")));
}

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
    NoSignatureNoTrustedKeys,
    SecondTrustedKey,
};

// An empty refusal selects the success checks, which then need signer; in a refused case signer is
// not read.
struct Case {
    const char* what;
    Change change;
    const char* refusal;   // after "firmware/fw.zip: refused: "; empty: programmed
    const char* signer;    // as list shows it, when programmed
};

// The firmware owner signs in build/ and ships fw.zip with fw.zip.sig; the site trusts "owner".
// Each case starts from that and changes one thing. The valid case runs first, so that a refused
// run that wrote anything at all would change the flash it left.
TEST_F(SignedCli, ListAndProgramTakeOnlyValidlySignedPackages)
{
    keygen("owner");
    keygen("second");
    // This key is never put into a trusted folder, and "second" is trusted in its own case only.
    keygen("stranger");
    // Made once, outside the loop, because the loop clears firmware/ and dev-keys/ but not build/.
    writeZip("build/other.zip", "Other", otherImage);
    sign("owner", "build/other.zip");
    // One simulator serves all the cases, so the flash left by one case is what the next one
    // starts with.
    sim = std::make_unique<Simulator>(addressForCurrentTest(), state.path(),
                                      QStringList{"--loader-delay-ms", "50"}, httpPort);
    ASSERT_TRUE(sim->started()) << sim->stdErr().toStdString();

    const Case cases[] = {
        {"valid signature", Change::None, "", "signed by owner"},
        {"one HEX byte changed", Change::HexByte, "arm.hex changed after signing", ""},
        {"description changed", Change::Description, "fw.xml changed after signing", ""},
        {"HEX file of another package", Change::HexSwapped, "arm.hex changed after signing", ""},
        {"untrusted key", Change::UntrustedSigner, "signed by an unknown key (stranger)", ""},
        {"malformed signature", Change::Malformed,
         "the signature file is malformed: line 1: expected \"kelvane-signature 1\"", ""},
        {"truncated signature", Change::Truncated,
         "the signature file is malformed: line 6: the line has no end: the file is truncated", ""},
        {"empty signature", Change::Empty, "the signature file is malformed: the file is empty", ""},
        {"signature of another package", Change::NamesAnotherPackage,
         "the signature file names another package (other.zip)", ""},
        {"no signature", Change::NoSignature, "no signature (fw.zip.sig)", ""},
        {"no signature, no trusted key", Change::NoSignatureNoTrustedKeys, "", "unsigned"},
        {"second trusted key", Change::SecondTrustedKey, "", "signed by second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are emptied first so that no key or signature from the case before can
        // decide this one.
        QDir(path("dev-keys")).removeRecursively();
        QDir(path("firmware")).removeRecursively();
        QDir(work.path()).mkpath("firmware");
        writeZip("build/fw.zip", "Subject", fwImage);
        sign("owner", "build/fw.zip");
        copy("build/fw.zip", "firmware/fw.zip");
        copy("build/fw.zip.sig", "firmware/fw.zip.sig");
        trust("owner");
        // Kept before the change is made, as the malformed and truncated cases build their files
        // from it.
        const QByteArray signature = readFile("firmware/fw.zip.sig");
        switch (c.change) {
        case Change::None:
            break;
        case Change::HexByte: {
            TestImage changed = fwImage;
            // Flipping a bit changes the byte whatever its value was; offset 100 is address
            // 0x208064. The edit is made on a copy, so fwImage still describes the signed package.
            changed.chunks[0].second[100] ^= 0x01;
            writeZip("firmware/fw.zip", "Subject", changed);
            break;
        }
        case Change::Description:
            // The HEX file stays the same, so only the description can cause the refusal.
            writeZip("firmware/fw.zip", "Subject (any device)", fwImage);
            break;
        case Change::HexSwapped:
            writeZip("firmware/fw.zip", "Subject", otherImage);
            break;
        case Change::UntrustedSigner:
            // The package bytes are unchanged and the owner's signature is replaced, so the key is
            // the only thing wrong.
            sign("stranger", "firmware/fw.zip");
            break;
        case Change::Malformed:
            writeFile("firmware/fw.zip.sig", "-----BEGIN SIGNATURE-----\n" + signature.toBase64() + "\n");
            break;
        case Change::Truncated:
            writeFile("firmware/fw.zip.sig", signature.left(signature.size() - 20));
            break;
        case Change::Empty:
            writeFile("firmware/fw.zip.sig", "");
            break;
        case Change::NamesAnotherPackage:
            // This signature was made by the trusted owner, so it must be refused for the package
            // it names and not for its key.
            copy("build/other.zip.sig", "firmware/fw.zip.sig");
            break;
        case Change::NoSignature:
            QFile::remove(path("firmware/fw.zip.sig"));
            break;
        case Change::NoSignatureNoTrustedKeys:
            QFile::remove(path("firmware/fw.zip.sig"));
            // Without dev-keys, cli() passes no key folder, and the same unsigned package is then
            // accepted.
            QDir(path("dev-keys")).removeRecursively();
            break;
        case Change::SecondTrustedKey:
            // The owner stays trusted as well, so this shows that a signature from either key is
            // enough.
            trust("second");
            sign("second", "firmware/fw.zip");
            break;
        }

        const CliResult list = cli({"list"});
        const CliResult json = cli({"list", "--json"});
        // Listing succeeds even when a package is refused; the refusal goes to the error output
        // and the package is left out of the list.
        EXPECT_EQ(list.exitCode, 0) << list.err;
        const QJsonArray listed =
            QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object()["packages"].toArray();
        const std::vector<uint8_t> before = m3Flash();
        const CliResult run = program();
        const std::vector<uint8_t> after = m3Flash();
        // The closing newline makes the match cover the whole reason, so extra text after it would
        // fail the check.
        const std::string refusal = std::string("firmware/fw.zip: refused: ") + c.refusal + "\n";
        if (*c.refusal) {
            EXPECT_EQ(list.out, "") << list.out;
            EXPECT_NE(list.err.find(refusal), std::string::npos) << list.err;
            EXPECT_TRUE(listed.isEmpty()) << json.out;
            EXPECT_NE(run.exitCode, 0);
            EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("Cannot find the firmware for this device"), std::string::npos) << run.err;
            EXPECT_TRUE(before == after) << "a refused package changed the flash";
        } else {
            EXPECT_NE(list.out.find("1. Subject\n  " + std::string(c.signer) + "\n"), std::string::npos) << list.out;
            // Fatal, so that the first entry is not read from an empty array.
            ASSERT_EQ(listed.size(), 1) << json.out;
            const QJsonValue signer = listed[0].toObject()["signer"];
            // JSON gives an unsigned package a null signer, where the text list prints the word
            // "unsigned".
            if (std::string(c.signer) == "unsigned")
                EXPECT_TRUE(signer.isNull()) << json.out;
            else
                EXPECT_EQ("signed by " + signer.toString().toStdString(), c.signer);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            // An empty result means no difference. The range is the 0x400 bytes of the image's
            // only chunk.
            EXPECT_EQ(compareFlash(after, *fwImage.memory(), {{0x208000, 0x208400}}), "");
        }
    }
}

// A key planted in the working folder once made every unsigned package refused and its own
// packages "signed"; now only the folder named with --trusted-keys adds keys.
TEST_F(SignedCli, OnlyTheNamedKeyFolderAddsTrust)
{
    keygen("owner");
    keygen("planted");
    writeZip("firmware/fw.zip", "Subject", fwImage);
    sign("planted", "firmware/fw.zip");
    // The folder is not dev-keys, so cli() does not pass it and the tool meets it only as part of
    // its working folder.
    trust("planted", "trusted-keys");

    const CliResult planted = cli({"list", "--json"});
    EXPECT_EQ(planted.exitCode, 0) << planted.err;
    const QJsonArray packages = QJsonDocument::fromJson(QByteArray::fromStdString(planted.out)).object()["packages"].toArray();
    ASSERT_EQ(packages.size(), 1) << planted.out;
    // With no trusted key the package is still listed, but the planted key must not appear as its
    // signer.
    EXPECT_TRUE(packages[0].toObject()["signer"].isNull()) << planted.out;
    EXPECT_NE(planted.err.find("./trusted-keys is not read: trusted keys belong in /etc/kelvane/trusted-keys"),
              std::string::npos)
        << planted.err;

    // Trusting one key makes signatures count, so the same package that was just listed is now
    // refused.
    trust("owner");
    const CliResult named = cli({"list"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, "") << named.out;
    EXPECT_NE(named.err.find("firmware/fw.zip: refused: signed by an unknown key (planted)"), std::string::npos)
        << named.err;

    // With dev-keys gone, cli() adds no folder of its own and the missing one is the only one
    // named.
    QDir(path("dev-keys")).removeRecursively();
    const CliResult missing = cli({"list", "--trusted-keys", path("no-such-keys")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find(path("no-such-keys").toStdString() + ": does not exist (named on the command line)"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(cli({"list", "--trusted-keys"}).exitCode, 2);
}

}  // namespace
