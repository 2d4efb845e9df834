#pragma once
// The text files of signed firmware packages and the check of one package against the keys a
// site trusts. No Qt: the catalogue hands in bytes and names, the CLI writes what it returns.
//
// Signature file, "PACKAGE.sig" beside the package, LF line ends, one field per line in this order:
//   kelvane-signature 1
//   key NAME                       the signer's key name
//   package PACKAGE                the archive's or description's file name
//   file SHA256 NAME               one line per file of the package: lower-case hex digest, name
//   signature BASE64               Ed25519 over every byte before this line
// Key files: "kelvane-public-key 1" or "kelvane-secret-key 1", then "name NAME", then "key BASE64".

#include "images/Signing.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

struct ManifestEntry {
    std::string name;
    Digest digest;
};
using Manifest = std::vector<ManifestEntry>;

struct SignatureFile {
    std::string keyName;
    std::string package;
    Manifest files;
    std::string signedText;   // the bytes the signature covers
    Signature signature{};
};

struct NamedPublicKey {
    std::string name;
    PublicKey key{};
};

// Larger files are refused before they are read.
constexpr size_t maxSignatureFileBytes = 1024 * 1024;
constexpr size_t maxKeyFileBytes = 4096;

// 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-': a key name is also a file name.
bool isKeyName(std::string_view name);

// Each reader accepts only a complete file of the current version; otherwise it is false and
// `reason` says what is wrong, with the line number.
bool readSignatureFile(std::string_view text, SignatureFile& file, std::string& reason);
bool readPublicKeyFile(std::string_view text, NamedPublicKey& key, std::string& reason);
bool readSecretKeyFile(std::string_view text, std::string& name, SecretKey& key, std::string& reason);

// Empty when a name cannot be written (a line break or another control character in it).
std::string writeSignatureFile(const std::string& keyName, const std::string& package, Manifest files,
                               const SecretKey& key);
std::string writePublicKeyFile(const std::string& name, const PublicKey& key);
std::string writeSecretKeyFile(const std::string& name, const SecretKey& key);

enum class Refusal {
    None,
    NoSignature,
    Malformed,
    UnknownSigner,
    BadSignature,
    OtherPackage,
    FileChanged,
};

struct Verdict {
    Refusal refusal = Refusal::None;
    std::string signer;   // when accepted
    std::string reason;   // when refused, for the log
};

// A package, given its signature file (none: nullopt) and the digests of the files it is read
// from, is accepted only when one of the trusted keys signed exactly these files under its name.
Verdict checkPackage(const std::optional<std::string>& signatureText, const std::string& package,
                     const Manifest& files, const std::vector<NamedPublicKey>& trusted);

}  // namespace signing
