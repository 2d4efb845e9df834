#pragma once
// The keys a site trusts ("trusted-keys" beside "firmware", and on Windows also beside the
// installed executables) and the check of one package's signature against them.

#include "images/PackageSignature.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class PackageTrust {
public:
    // Reads every "*.pub" file of the folders. False (logged) when one cannot be read or two
    // different keys share a name: the site meant to trust a key that cannot be used.
    bool load(const QStringList& folders = trustedKeyFolders());
    // Without trusted keys packages are not checked.
    bool active() const { return !keys_.empty(); }

    // The signer of the package `name` in `folder`, whose files the manifest lists; nothing
    // when the package is refused (logged with the reason).
    std::optional<QString> check(const QString& folder, const QString& name, const signing::Manifest& files) const;

    static QStringList trustedKeyFolders();

private:
    std::vector<signing::NamedPublicKey> keys_;
};

// A file read whole, or nothing when it is missing; a text the size bound refuses, or one that
// cannot be read, gives `reason`.
std::optional<std::string> readSmallFile(const QString& path, size_t maxBytes, std::string& reason);
