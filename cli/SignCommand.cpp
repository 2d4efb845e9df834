// kelvane-cli sign --key SECRET PACKAGE: a detached signature, PACKAGE.sig beside the package (a
// zip archive, or a loose description with its HEX files), which stays as it is.
#include "cli/CliCommand.h"
#include "cli/CommandLine.h"

#include "images/FirmwareCatalogue.h"
#include "images/PackageTrust.h"

#include <QFileInfo>
#include <QSaveFile>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Fills name and key from the key file. On false, error holds the whole message to print, path
// included, and the key must not be used.
bool readSecretKey(const std::string& path, std::string& name, signing::SecretKey& key, std::string& error)
{
#ifndef _WIN32
    // As ssh does with its keys: a secret that others can read is no longer a secret.
    struct stat status {};
    // The mask 077 keeps the permission bits of group and others: 0600 leaves 0 and passes, 0640
    // leaves 040 and is refused. A stat that fails is passed over, as the read below reports a
    // missing file.
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
        error = path + " can be read by other users; make it readable by its owner only (chmod 600)";
        return false;
    }
#endif
    std::string reason;
    const std::optional<std::string> text =
        readSmallFile(QString::fromStdString(path), signing::maxKeyFileBytes, reason);
    // No text at all is taken as a missing file; a file that exists but cannot be used comes back
    // with a reason instead.
    if (!text) {
        error = path + " does not exist";
        return false;
    }
    // The text is parsed only if reading it gave no reason, and a parse that fails explains itself
    // through the same string.
    if (!reason.empty() || !signing::readSecretKeyFile(*text, name, key, reason)) {
        error = path + ": not a secret key: " + reason;
        return false;
    }
    return true;
}

const char signUsage[] = "sign --key SECRET PACKAGE";
const char signHelp[] =
    "sign --key SECRET PACKAGE\n"
    "      write PACKAGE.sig beside PACKAGE (a zip archive, or a loose description with its\n"
    "      HEX files), a signature by the secret key SECRET of every file of the package;\n"
    "      the package stays as it is. SECRET must be readable by its owner only.";

int signPackage(int argc, char** argv)
{
    CommandLine line("sign", signUsage, signHelp);
    line.addValue("key", "SECRET");
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    const std::vector<std::string> arguments = line.arguments();
    // An empty value for --key counts as a missing one, so it gets the usage message instead of a
    // failed look-up of an empty path.
    if (!line.isSet("key") || line.value("key").empty())
        return line.usageError("name the secret key with --key");
    if (arguments.size() != 1)
        return line.usageError("name one package");
    const std::string keyPath = line.value("key"), packagePath = arguments.front();
    // Checked before the secret key is read, so nothing cryptographic runs without the library.
    if (!signing::ready()) {
        std::cerr << "kelvane-cli sign: the cryptography library cannot start\n";
        return 1;
    }
    std::string keyName, error;
    signing::SecretKey key;
    if (!readSecretKey(keyPath, keyName, key, error)) {
        std::cerr << "kelvane-cli sign: " << error << "\n";
        return 1;
    }

    const QString package = QString::fromStdString(packagePath);
    QList<FirmwareInfo> packages;
    signing::Manifest files;
    // One read fills both lists: packages tells whether the file describes any firmware, files is
    // the list that gets signed.
    if (!readPackageForSigning(package, packages, files)) {
        std::cerr << "kelvane-cli sign: " << packagePath << " cannot be read as a firmware package\n";
        return 1;
    }
    if (packages.isEmpty()) {
        std::cerr << "kelvane-cli sign: " << packagePath << " describes no firmware package\n";
        return 1;
    }
    // Only the file name is passed on, not the path: for out/fw.zip it is fw.zip, so the folder
    // the package was signed in does not become part of the signature file.
    const std::string text =
        signing::writeSignatureFile(keyName, QFileInfo(package).fileName().toStdString(), files, key);
    // An empty text means that no signature could be made, so this comes before the output is
    // opened and an earlier .sig stays as it was.
    if (text.empty()) {
        std::cerr << "kelvane-cli sign: " << packagePath << " names a file that a signature cannot list\n";
        return 1;
    }
    // QSaveFile writes to a temporary file and puts it in place only at commit. Unlike keygen,
    // signing again replaces an existing .sig, but never with a half-written one.
    QSaveFile out(package + QStringLiteral(".sig"));
    // The tests run from left to right, so commit is reached only after the full text was
    // accepted.
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) !=
                                                static_cast<qint64>(text.size()) || !out.commit()) {
        std::cerr << "kelvane-cli sign: " << packagePath << ".sig: " << out.errorString().toStdString() << "\n";
        return 1;
    }
    std::cout << packagePath << ".sig: signed by " << keyName << " (" << packages.size() << " package"
              << (packages.size() == 1 ? "" : "s") << ", " << files.size() << " file" << (files.size() == 1 ? "" : "s")
              << ")\n";
    // Lists every file the signature covers, so the operator can see whether one is missing.
    for (const signing::ManifestEntry& file : files)
        std::cout << "  " << file.name << "\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(sign, "sign", "sign --key SECRET PACKAGE         write PACKAGE.sig, a signature of a firmware package",
                    signPackage);
