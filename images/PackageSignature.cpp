/*
 * Reads and writes the line-based text of signature and key files, and decides whether a package
 * matches its signature file. The readers split the text into lines, check the header, then take
 * the fields in a fixed order, stopping at the first problem. writeSignatureFile signs the text
 * built so far and appends the signature line; readSignatureFile cuts out that same prefix as
 * signedText, so the bytes verified are the bytes signed. checkPackage parses, finds the signer's
 * key, verifies, and then compares names and digests.
 */
#include "images/PackageSignature.h"

#include <algorithm>
#include <map>
#include <set>

namespace signing {

namespace {

const std::string signatureHeader = "kelvane-signature 1";
const std::string publicKeyHeader = "kelvane-public-key 1";
const std::string secretKeyHeader = "kelvane-secret-key 1";
constexpr size_t maxNameBytes = 4096;

// Takes an unsigned char because plain char may be signed: a UTF-8 byte such as 0xC3 would then be
// negative and count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool hasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

std::string atLine(size_t number, const std::string& what) { return "line " + std::to_string(number) + ": " + what; }

// The lines of a text that ends in a line break and holds no other control character; every
// line's offset is kept so that a reader can name the bytes a signature covers.
struct Line {
    std::string_view text;
    size_t offset;
};

// Appends as it goes, so the number of lines stored so far gives the line number for the reason.
// On success there is at least one line, which header() relies on when it reads lines.front().
bool splitLines(std::string_view text, std::vector<Line>& lines, std::string& reason)
{
    if (text.empty()) {
        reason = "the file is empty";
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            reason = atLine(lines.size() + 1, "the line has no end: the file is truncated");
            return false;
        }
        const std::string_view line = text.substr(start, end - start);
        // Tested before hasControl, which would refuse the CR too, but without telling the user
        // that the line ends were converted.
        if (!line.empty() && line.back() == '\r') {
            reason = atLine(lines.size() + 1, "ends in CR LF; the file must keep its LF line ends");
            return false;
        }
        if (hasControl(line)) {
            reason = atLine(lines.size() + 1, "holds a control character");
            return false;
        }
        lines.push_back({line, start});
        start = end + 1;
    }
    return true;
}

// "WORD VALUE" with a non-empty value; `value` is the rest of the line.
bool field(const std::vector<Line>& lines, size_t index, std::string_view word, std::string_view& value,
           std::string& reason)
{
    if (index >= lines.size()) {
        reason = atLine(index + 1, "\"" + std::string(word) + "\" is missing: the file is truncated");
        return false;
    }
    const std::string_view line = lines[index].text;
    // The size test comes first, so that line[word.size()] is in range and the value has at least
    // one byte: for "key" a line needs five characters.
    if (line.size() <= word.size() + 1 || line.substr(0, word.size()) != word || line[word.size()] != ' ') {
        reason = atLine(index + 1, "expected \"" + std::string(word) + " ...\"");
        return false;
    }
    value = line.substr(word.size() + 1);
    return true;
}

bool header(const std::vector<Line>& lines, const std::string& expected, std::string& reason)
{
    if (lines.front().text == expected)
        return true;
    // The kind keeps its trailing space. With "kelvane-signature 1" expected, "kelvane-signature
    // 2" shares the kind and is reported as version "2", while a public key file gets the general
    // message.
    const std::string kind = expected.substr(0, expected.find(' ') + 1);
    if (lines.front().text.substr(0, kind.size()) == kind)
        reason = atLine(1, "version \"" + std::string(lines.front().text.substr(kind.size())) +
                               "\"; this tool reads version 1");
    else
        reason = atLine(1, "expected \"" + expected + "\"");
    return false;
}

bool keyName(const std::vector<Line>& lines, size_t index, std::string_view word, std::string& name,
             std::string& reason)
{
    std::string_view value;
    if (!field(lines, index, word, value, reason))
        return false;
    if (!isKeyName(value)) {
        reason = atLine(index + 1, "\"" + std::string(value) + "\" is not a key name");
        return false;
    }
    name = std::string(value);
    return true;
}

// Shared by both key readers, which differ in header and key size. On failure the name and the key
// bytes may already be filled, so callers must not use them then.
bool keyFile(std::string_view text, const std::string& expectedHeader, std::string& name, uint8_t* key,
             size_t keySize, std::string& reason)
{
    if (text.size() > maxKeyFileBytes) {
        reason = "the file is larger than " + std::to_string(maxKeyFileBytes) + " bytes";
        return false;
    }
    std::vector<Line> lines;
    if (!splitLines(text, lines, reason) || !header(lines, expectedHeader, reason) ||
        !keyName(lines, 1, "name", name, reason))
        return false;
    std::string_view value;
    if (!field(lines, 2, "key", value, reason))
        return false;
    if (!fromBase64(value, key, keySize)) {
        reason = atLine(3, "the key is not " + std::to_string(keySize) + " bytes of Base64");
        return false;
    }
    if (lines.size() > 3) {
        reason = atLine(4, "unexpected text after the key");
        return false;
    }
    return true;
}

}  // namespace

// Compares with ASCII ranges, as isalnum depends on the locale. The empty name is refused before
// front() is read, and without '/' or spaces a name stays one path component.
bool isKeyName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool readSignatureFile(std::string_view text, SignatureFile& file, std::string& reason)
{
    file = SignatureFile{};
    if (text.size() > maxSignatureFileBytes) {
        reason = "the file is larger than " + std::to_string(maxSignatureFileBytes >> 10) + " KiB";
        return false;
    }
    std::vector<Line> lines;
    if (!splitLines(text, lines, reason) || !header(lines, signatureHeader, reason) ||
        !keyName(lines, 1, "key", file.keyName, reason))
        return false;
    std::string_view value;
    if (!field(lines, 2, "package", value, reason))
        return false;
    if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
        value.size() > maxNameBytes) {
        reason = atLine(3, "the package is not a plain file name");
        return false;
    }
    file.package = std::string(value);

    // checkPackage needs unique names: it maps each name to one digest and would keep only the
    // first of two.
    std::set<std::string> names;
    size_t index = 3;
    // Leaves index at the first line that is not a file line, which must then be the signature. A
    // bare "file " still enters the loop and is refused by field().
    for (; index < lines.size() && lines[index].text.substr(0, 5) == "file "; ++index) {
        if (!field(lines, index, "file", value, reason))
            return false;
        ManifestEntry entry;
        // The shortest entry is 64 hex digits, a space and a name of one byte, 66 in all; the size
        // test also keeps value[64] in range. The name is the rest of the line and may contain
        // spaces.
        if (value.size() < 66 || value[64] != ' ' || !fromHex(value.substr(0, 64), entry.digest.data(), 32)) {
            reason = atLine(index + 1, "expected \"file SHA256 NAME\" with a lower-case SHA-256 in hex");
            return false;
        }
        entry.name = std::string(value.substr(65));
        if (entry.name.size() > maxNameBytes) {
            reason = atLine(index + 1, "the file name is longer than " + std::to_string(maxNameBytes) + " bytes");
            return false;
        }
        if (!names.insert(entry.name).second) {
            reason = atLine(index + 1, "\"" + entry.name + "\" is listed twice");
            return false;
        }
        file.files.push_back(std::move(entry));
    }
    if (file.files.empty()) {
        reason = atLine(4, "expected \"file SHA256 NAME\"");
        return false;
    }
    if (!field(lines, index, "signature", value, reason))
        return false;
    if (!fromBase64(value, file.signature.data(), file.signature.size())) {
        reason = atLine(index + 1, "the signature is not 64 bytes of Base64");
        return false;
    }
    if (index + 1 < lines.size()) {
        reason = atLine(index + 2, "unexpected text after the signature");
        return false;
    }
    // Ends just before the signature line, so it includes the last file line's line break, as the
    // text given to sign() did. Taking the bytes as read, not rebuilding them from the fields,
    // rules out differences in formatting.
    file.signedText = std::string(text.substr(0, lines[index].offset));
    return true;
}

bool readPublicKeyFile(std::string_view text, NamedPublicKey& key, std::string& reason)
{
    return keyFile(text, publicKeyHeader, key.name, key.key.data(), key.key.size(), reason);
}

bool readSecretKeyFile(std::string_view text, std::string& name, SecretKey& key, std::string& reason)
{
    if (!keyFile(text, secretKeyHeader, name, key.data(), SecretKey::size, reason))
        return false;
    // libsodium's secret key ends in its public key; a damaged file would sign under another key.
    if (!key.consistent()) {
        reason = atLine(3, "the key's two halves do not belong together");
        return false;
    }
    return true;
}

std::string writeSignatureFile(const std::string& keyName, const std::string& package, Manifest files,
                               const SecretKey& key)
{
    if (!isKeyName(keyName) || package.empty() || hasControl(package))
        return {};
    // `files` is a copy, so the caller's order stays as it was. Sorting makes the text, and with
    // it the signature, independent of the order in which distinct names were collected.
    std::sort(files.begin(), files.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
    std::string text = signatureHeader + "\nkey " + keyName + "\npackage " + package + "\n";
    for (const ManifestEntry& entry : files) {
        // A line break in a name would start a line of its own and change the file's structure, so
        // nothing is signed.
        if (entry.name.empty() || hasControl(entry.name))
            return {};
        text += "file " + hex(entry.digest.data(), entry.digest.size()) + " " + entry.name + "\n";
    }
    const Signature signature = sign(text, key);
    return text + "signature " + base64(signature.data(), signature.size()) + "\n";
}

std::string writePublicKeyFile(const std::string& name, const PublicKey& key)
{
    return publicKeyHeader + "\nname " + name + "\nkey " + base64(key.data(), key.size()) + "\n";
}

std::string writeSecretKeyFile(const std::string& name, const SecretKey& key)
{
    return secretKeyHeader + "\nname " + name + "\nkey " + base64(key.data(), SecretKey::size) + "\n";
}

// Until verify() succeeds, the package name and digests in the signature file are mere claims, so
// they are compared after it. The key name is used earlier only to choose the key, and is itself
// part of the signed text.
Verdict checkPackage(const std::optional<std::string>& signatureText, const std::string& package,
                     const Manifest& files, const std::vector<NamedPublicKey>& trusted)
{
    auto refuse = [](Refusal refusal, std::string reason) { return Verdict{refusal, {}, std::move(reason)}; };
    if (!signatureText)
        return refuse(Refusal::NoSignature, "no signature (" + package + ".sig)");
    SignatureFile signature;
    std::string reason;
    if (!readSignatureFile(*signatureText, signature, reason))
        return refuse(Refusal::Malformed, "the signature file is malformed: " + reason);
    const auto key = std::find_if(trusted.begin(), trusted.end(),
                                  [&](const NamedPublicKey& k) { return k.name == signature.keyName; });
    if (key == trusted.end())
        return refuse(Refusal::UnknownSigner, "signed by an unknown key (" + signature.keyName + ")");
    if (!verify(signature.signedText, signature.signature, key->key))
        return refuse(Refusal::BadSignature, "the signature does not match (key " + signature.keyName + ")");
    if (signature.package != package)
        return refuse(Refusal::OtherPackage, "the signature file names another package (" + signature.package + ")");

    // The pointers lead into signature.files, which must stay unchanged while the map is in use.
    std::map<std::string, const Digest*> signedFiles;
    for (const ManifestEntry& entry : signature.files)
        signedFiles.emplace(entry.name, &entry.digest);
    for (const ManifestEntry& entry : files) {
        const auto found = signedFiles.find(entry.name);
        if (found == signedFiles.end())
            return refuse(Refusal::FileChanged, entry.name + " is not covered by the signature");
        if (!sameDigest(*found->second, entry.digest))
            return refuse(Refusal::FileChanged, entry.name + " changed after signing");
        // Each match is removed, so what remains at the end was signed but not given. With a and b
        // signed, a manifest of a alone leaves b and is refused; one that lists a twice fails at
        // the second a.
        signedFiles.erase(found);
    }
    if (!signedFiles.empty())
        return refuse(Refusal::FileChanged, signedFiles.begin()->first + " was signed but is no longer in the package");
    return Verdict{Refusal::None, signature.keyName, {}};
}

}  // namespace signing
