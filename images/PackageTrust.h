#pragma once
// The keys and the policy a computer trusts, from places an administrator controls: beside the
// installed executables on Windows ("trusted-keys", "kelvane.conf"), /etc/kelvane on Linux. A
// developer may name a further key folder on the command line. The working folder never adds
// trust: anyone who can write it could otherwise plant a key that every user then trusts.

#include "images/PackageSignature.h"
#include "images/TrustPolicy.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

// Where one computer's trust lives.
struct TrustLocation {
    QString keyFolder;    // every "*.pub" file in it is a trusted key
    QString policyFile;   // TrustPolicy's format; none: no policy
    bool found = true;    // false: where it lies is not known, and no load may go on unchecked

    // Beside the executables on Windows, /etc/kelvane on Linux.
    static TrustLocation system();
};

// Why the trust cannot be used, as logged ("PATH: reason"); none when it can.
using TrustRefusal = std::optional<std::string>;

class PackageTrust {
public:
    // Reads the system location's policy and keys, and those of the folder named on the command
    // line. A refusal (logged) when an existing location cannot be used: the site meant to check
    // packages, so the load fails rather than going on unchecked.
    [[nodiscard]] TrustRefusal load();
    [[nodiscard]] TrustRefusal load(const TrustLocation& system, const QString& namedKeyFolder);
    // Packages are checked once a key is trusted or the policy requires signatures.
    bool active() const { return !keys_.empty() || policy_.requireSigned; }

    // The signer of the package `name` in `folder`, whose files the manifest lists; nothing
    // when the package is refused (logged with the reason).
    std::optional<QString> check(const QString& folder, const QString& name, const signing::Manifest& files) const;

    // A key folder named on the command line (kelvane-cli --trusted-keys), for development: its
    // keys are trusted besides the system's. Set once by a front end before any load.
    static void setNamedKeyFolder(const QString& folder);
    // For tests in their own process only: no command line, file or variable reaches it.
    static void setSystemLocationForTests(const TrustLocation& location);

private:
    TrustRefusal loadPolicy(const QString& file);
    TrustRefusal loadKeys(const QString& folder, const char* origin);

    std::vector<signing::NamedPublicKey> keys_;
    TrustPolicy policy_;
    QString policyFile_;
};

// A file read whole, or nothing when it is missing; a text the size bound refuses, or one that
// cannot be read, gives `reason`.
std::optional<std::string> readSmallFile(const QString& path, size_t maxBytes, std::string& reason);
