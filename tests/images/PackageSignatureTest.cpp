// Signature and key files, and the check of a package against trusted keys.
#include "images/PackageSignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace signing;

namespace {

// Each construction calls makeKeyPair anew, so two pairs with the same name still hold different
// keys. The impostor case further down depends on that.
struct KeyPair {
    explicit KeyPair(std::string keyName) : name(std::move(keyName)) { makeKeyPair(publicKey, secretKey); }
    NamedPublicKey trusted() const { return {name, publicKey}; }
    std::string name;
    PublicKey publicKey;
    SecretKey secretKey;
};

// Hashes exactly text.size() bytes, without the terminating zero, so the digest is that of the
// content alone.
Digest digestOf(const std::string& text) { return sha256(text.data(), text.size()); }

const Manifest packageFiles{{"fw.xml", digestOf("<root/>")}, {"arm.hex", digestOf(":00000001FF\n")}};

class PackageSignature : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running at all.
    void SetUp() override { ASSERT_TRUE(ready()); }
    KeyPair owner{"owner"};
    // Gives six lines: header, key, package, arm.hex, fw.xml, signature. The line numbers in the
    // expected refusals count on this layout, so another entry in packageFiles would shift them.
    std::string signature() const { return writeSignatureFile(owner.name, "fw.zip", packageFiles, owner.secretKey); }
};

// Round trip from writer to reader. Besides the parsed fields it pins which bytes the signature
// covers, because signer and checker must agree on them exactly.
TEST_F(PackageSignature, WrittenFileReadsBackSortedAndCoversEverythingBeforeTheSignatureLine)
{
    const std::string text = signature();
    SignatureFile file;
    std::string reason;
    ASSERT_TRUE(readSignatureFile(text, file, reason)) << reason;
    EXPECT_EQ(file.keyName, "owner");
    EXPECT_EQ(file.package, "fw.zip");
    ASSERT_EQ(file.files.size(), 2u);
    EXPECT_EQ(file.files[0].name, "arm.hex");
    EXPECT_TRUE(sameDigest(file.files[0].digest, packageFiles[1].digest));
    EXPECT_EQ(file.files[1].name, "fw.xml");
    // The header has 19 characters, and the line break makes 20.
    EXPECT_EQ(text.compare(0, 20, "kelvane-signature 1\n"), 0);
    // The signed text is an unaltered prefix of the file and includes the line break before
    // "signature ", since the text right after it starts with that word.
    EXPECT_EQ(text.substr(0, file.signedText.size()), file.signedText);
    EXPECT_EQ(text.substr(file.signedText.size(), 10), "signature ");
    EXPECT_TRUE(verify(file.signedText, file.signature, owner.publicKey));
}

// Each case damages one good text and expects the exact reason, line number included, so a file
// refused for some other fault does not pass as a success.
TEST_F(PackageSignature, MalformedFilesAreRefusedWithTheirLine)
{
    const std::string good = signature();
    // The leading line break keeps the search from stopping at "signature " inside the header.
    // Adding 1 steps over that break, so the index is the first character of the last line.
    const size_t signatureLine = good.find("\nsignature ") + 1;
    // Changes the first occurrence in a copy, leaving good intact for the next case. The text in
    // from must occur: otherwise find yields npos and replace throws std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string hexDigest = hex(packageFiles[1].digest.data(), 32);
    // Several cases isolate one check. 64 bytes take 88 Base64 characters, so the 88 asterisks
    // have the right length and only the wrong alphabet, while "AAAA" is valid Base64 but just 3
    // bytes. The oversized text would also have a seventh line, yet the size is the reason given,
    // so that check comes before the lines are judged.
    const struct {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "the file is empty"},
        {"truncated in the signature", good.substr(0, good.size() - 10), "line 6: the line has no end: the file is truncated"},
        {"truncated after the files", good.substr(0, signatureLine), "line 6: \"signature\" is missing: the file is truncated"},
        {"truncated after the header", good.substr(0, 20), "line 2: \"key\" is missing: the file is truncated"},
        {"no final line break", good.substr(0, good.size() - 1), "line 6: the line has no end: the file is truncated"},
        {"other version", replaced("kelvane-signature 1", "kelvane-signature 2"),
         "line 1: version \"2\"; this tool reads version 1"},
        {"not a signature", "hello\n", "line 1: expected \"kelvane-signature 1\""},
        {"CR LF", replaced("\nkey", "\r\nkey"), "line 1: ends in CR LF; the file must keep its LF line ends"},
        {"control character", replaced("owner", "own\ter"), "line 2: holds a control character"},
        {"bad key name", replaced("key owner", "key ../owner"), "line 2: \"../owner\" is not a key name"},
        {"fields swapped", replaced("key owner\npackage fw.zip", "package fw.zip\nkey owner"),
         "line 2: expected \"key ...\""},
        {"package with a folder", replaced("package fw.zip", "package sub/fw.zip"),
         "line 3: the package is not a plain file name"},
        {"no files", good.substr(0, good.find("file ")) + good.substr(signatureLine), "line 4: expected \"file SHA256 NAME\""},
        {"upper-case digest", replaced(hexDigest, std::string(64, 'A')),
         "line 4: expected \"file SHA256 NAME\" with a lower-case SHA-256 in hex"},
        {"short digest", replaced(hexDigest, hexDigest.substr(2)),
         "line 4: expected \"file SHA256 NAME\" with a lower-case SHA-256 in hex"},
        {"file without name", replaced(hexDigest + " arm.hex", hexDigest + " "),
         "line 4: expected \"file SHA256 NAME\" with a lower-case SHA-256 in hex"},
        {"file twice", replaced("fw.xml\n", "arm.hex\n"), "line 5: \"arm.hex\" is listed twice"},
        {"short signature", good.substr(0, signatureLine) + "signature AAAA\n",
         "line 6: the signature is not 64 bytes of Base64"},
        {"signature not Base64", good.substr(0, signatureLine) + "signature " + std::string(88, '*') + "\n",
         "line 6: the signature is not 64 bytes of Base64"},
        {"signature with a byte outside Base64", good.substr(0, signatureLine) + "signature \xB5" + good.substr(signatureLine + 11),
         "line 6: the signature is not 64 bytes of Base64"},
        {"text after the signature", good + "file 00 x\n", "line 7: unexpected text after the signature"},
        {"too large", good + std::string(maxSignatureFileBytes, 'x'), "the file is larger than 1024 KiB"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a reason left by the previous one cannot satisfy the comparison.
        SignatureFile file;
        std::string reason;
        EXPECT_FALSE(readSignatureFile(c.text, file, reason)) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
}

// Public and secret key files share the shape of header, name and key line. The test reads both
// kinds back, then shows that a mixed-up secret key and a file of the wrong kind are refused.
TEST_F(PackageSignature, KeyFilesReadBackAndADamagedSecretIsRefused)
{
    NamedPublicKey key;
    std::string reason;
    ASSERT_TRUE(readPublicKeyFile(writePublicKeyFile("owner", owner.publicKey), key, reason)) << reason;
    EXPECT_EQ(key.name, "owner");
    EXPECT_EQ(key.key, owner.publicKey);

    std::string text = writeSecretKeyFile("owner", owner.secretKey);
    std::string name;
    SecretKey secret;
    ASSERT_TRUE(readSecretKeyFile(text, name, secret, reason)) << reason;
    EXPECT_EQ(secret.publicKey(), owner.publicKey);
    // Compared as strings of explicit length 64, so zero bytes inside the key do not end the
    // comparison early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), 64),
              std::string(reinterpret_cast<const char*>(owner.secretKey.data()), 64));

    // The public half of another pair pasted over the end of the secret one.
    KeyPair other("other");
    // Written under the same name, so both texts have the same layout and an offset found in one
    // fits the other.
    const std::string otherSecret = writeSecretKeyFile("owner", other.secretKey);
    const size_t keyAt = text.find("key ") + 4;
    text.replace(keyAt + 44, 44, otherSecret.substr(keyAt + 44, 44));
    EXPECT_FALSE(readSecretKeyFile(text, name, secret, reason));
    EXPECT_EQ(reason, "line 3: the key's two halves do not belong together");

    // A public key is not a secret one, and the other way round.
    EXPECT_FALSE(readSecretKeyFile(writePublicKeyFile("owner", owner.publicKey), name, secret, reason));
    EXPECT_EQ(reason, "line 1: expected \"kelvane-secret-key 1\"");
    EXPECT_FALSE(readPublicKeyFile(writeSecretKeyFile("owner", owner.secretKey), key, reason));
    EXPECT_EQ(reason, "line 1: expected \"kelvane-public-key 1\"");
    EXPECT_FALSE(readPublicKeyFile("kelvane-public-key 1\nname owner\nkey AAAA\n", key, reason));
    EXPECT_EQ(reason, "line 3: the key is not 32 bytes of Base64");
}

// Dot and dash are accepted inside a name but refused as its first character, where they would
// make a hidden file or look like a command-line option. Separators, spaces, the empty name and 65
// characters are refused too.
TEST_F(PackageSignature, KeyNamesAreSafeFileNames)
{
    for (const char* good : {"owner", "Plant-7_line.2", "a"})
        EXPECT_TRUE(isKeyName(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "-option", "a/b", "a b", "a\\b", std::string(65, 'k')})
        EXPECT_FALSE(isKeyName(bad)) << bad;
    // A line break in a file name would begin a new line in this line-based format, so the writer
    // returns an empty string instead of a text.
    EXPECT_TRUE(writeSignatureFile("owner", "fw.zip", {{"a\nb.hex", Digest{}}}, owner.secretKey).empty());
}

// Runs checkPackage over one valid setup and its variations, each expecting a refusal kind
// together with its message. Where several checks could object, the expected kind also fixes their
// order.
TEST_F(PackageSignature, CheckAcceptsOnlyExactlyTheSignedFilesByATrustedKey)
{
    const KeyPair stranger("stranger");
    const KeyPair impostor("owner");   // a key that merely carries the trusted one's name
    const KeyPair second("second");
    const std::vector<NamedPublicKey> trusted{owner.trusted(), second.trusted()};
    Manifest changed = packageFiles;
    // Flips a single bit in the last byte of the digest of arm.hex, which a comparison that
    // stopped early would miss.
    changed[1].digest[31] ^= 1;
    Manifest extra = packageFiles;
    extra.push_back({"c28.hex", digestOf("x")});
    // Keeps fw.xml alone, so arm.hex is signed but absent.
    const Manifest fewer{packageFiles[0]};
    std::string tampered = signature();
    // Still well formed and of equal length, but no longer what was signed. The text now names
    // fw.zap while the check asks for fw.zip, and the verdict is BadSignature rather than
    // OtherPackage: the signature is judged before the package name it covers.
    tampered.replace(tampered.find("package fw.zip"), 14, "package fw.zap");

    const struct {
        const char* what;
        // std::nullopt means there is no signature file, whereas an empty string is a file that
        // exists and holds nothing. The two lead to different refusals.
        std::optional<std::string> signature;
        std::string package;
        Manifest files;
        Refusal refusal;
        std::string reason;
    } cases[] = {
        {"valid", signature(), "fw.zip", packageFiles, Refusal::None, ""},
        {"by the second trusted key", writeSignatureFile("second", "fw.zip", packageFiles, second.secretKey), "fw.zip",
         packageFiles, Refusal::None, ""},
        {"no signature", std::nullopt, "fw.zip", packageFiles, Refusal::NoSignature, "no signature (fw.zip.sig)"},
        {"empty signature", std::string(), "fw.zip", packageFiles, Refusal::Malformed,
         "the signature file is malformed: the file is empty"},
        {"unknown signer", writeSignatureFile("stranger", "fw.zip", packageFiles, stranger.secretKey), "fw.zip",
         packageFiles, Refusal::UnknownSigner, "signed by an unknown key (stranger)"},
        {"another key under a trusted name", writeSignatureFile("owner", "fw.zip", packageFiles, impostor.secretKey),
         "fw.zip", packageFiles, Refusal::BadSignature, "the signature does not match (key owner)"},
        {"signed text changed", tampered, "fw.zip", packageFiles, Refusal::BadSignature,
         "the signature does not match (key owner)"},
        {"signature of another package", signature(), "other.zip", packageFiles, Refusal::OtherPackage,
         "the signature file names another package (fw.zip)"},
        {"file changed", signature(), "fw.zip", changed, Refusal::FileChanged, "arm.hex changed after signing"},
        {"file added", signature(), "fw.zip", extra, Refusal::FileChanged, "c28.hex is not covered by the signature"},
        {"file gone", signature(), "fw.zip", fewer, Refusal::FileChanged,
         "arm.hex was signed but is no longer in the package"},
    };
    for (const auto& c : cases) {
        const Verdict verdict = checkPackage(c.signature, c.package, c.files, trusted);
        EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
        EXPECT_EQ(verdict.reason, c.reason) << c.what;
        // A signer is reported on acceptance only. After a refusal it stays empty, even where the
        // reason mentions the key name from the file.
        EXPECT_EQ(verdict.signer.empty(), c.refusal != Refusal::None) << c.what;
    }
}

// Changes one bit in the first and then in the last of the 32 bytes, so a comparison that skips
// either end fails.
TEST_F(PackageSignature, DigestsCompareWhole)
{
    Digest a = digestOf("abc"), b = a;
    EXPECT_TRUE(sameDigest(a, b));
    for (size_t i : {size_t(0), size_t(31)}) {
        // Starts again from an equal copy, so just one byte differs in each round.
        b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(sameDigest(a, b)) << i;
    }
    // The published SHA-256 of "abc".
    EXPECT_EQ(hex(a.data(), a.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
