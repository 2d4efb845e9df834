// The readers of signature and key files on arbitrary bytes.
#include "images/PackageSignature.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using fuzzsupport::require;

// Runs the same input through the signature, public key and secret key readers in turn. An
// accepted file must agree with what was parsed from it, and a refused one must come with a
// reason.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    signing::SignatureFile file;
    std::string reason;
    if (signing::readSignatureFile(text, file, reason)) {
        // What the signature covers is everything before its own line, and nothing is left over.
        require(reason.empty());
        require(text.substr(0, file.signedText.size()) == file.signedText);
        const std::string last = "signature " + signing::base64(file.signature.data(), file.signature.size()) + "\n";
        // Encoding the parsed signature again and comparing the text admits just one spelling of
        // that line: the same base64 characters, one space and one line feed at the end.
        require(text.substr(file.signedText.size()) == last);
        require(signing::isKeyName(file.keyName));
        require(!file.files.empty());
        std::set<std::string> names;
        for (const signing::ManifestEntry& entry : file.files)
            require(!entry.name.empty() && names.insert(entry.name).second);
        // Nobody is trusted: nothing may pass.
        const signing::Verdict verdict = signing::checkPackage(std::string(text), file.package, file.files, {});
        // The parsed package and manifest entries are handed back as the actual ones, so they
        // match by construction and the empty key list is what remains to refuse.
        require(verdict.refusal == signing::Refusal::UnknownSigner);
    } else {
        require(!reason.empty());
    }

    signing::NamedPublicKey publicKey;
    reason.clear();
    require(signing::readPublicKeyFile(text, publicKey, reason) == reason.empty());
    signing::SecretKey secretKey;
    std::string name;
    // An earlier reader may have left its reason here, which the success branch below would take
    // for a failure.
    reason.clear();
    if (signing::readSecretKeyFile(text, name, secretKey, reason))
        require(reason.empty() && signing::isKeyName(name) && secretKey.consistent());
    else
        require(!reason.empty());
    return 0;
}
