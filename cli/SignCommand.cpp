// kelvane-cli sign --key SECRET PACKAGE: a detached signature, PACKAGE.sig beside the package (a
// zip archive, or a loose description with its HEX files), which stays as it is.
#include "cli/CliCommand.h"

#include "images/FirmwareCatalogue.h"
#include "images/PackageTrust.h"

#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

bool readSecretKey(const std::string& path, std::string& name, signing::SecretKey& key, std::string& error)
{
#ifndef _WIN32
    // As ssh does with its keys: a secret that others can read is no longer a secret.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & 077) != 0) {
        error = path + " can be read by other users; make it readable by its owner only (chmod 600)";
        return false;
    }
#endif
    std::string reason;
    const std::optional<std::string> text =
        readSmallFile(QString::fromStdString(path), signing::maxKeyFileBytes, reason);
    if (!text) {
        error = path + " does not exist";
        return false;
    }
    if (!reason.empty() || !signing::readSecretKeyFile(*text, name, key, reason)) {
        error = path + ": not a secret key: " + reason;
        return false;
    }
    return true;
}

int signPackage(int argc, char** argv)
{
    std::string keyPath, packagePath;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--key") && i + 1 < argc)
            keyPath = argv[++i];
        else if (argv[i][0] != '-' && packagePath.empty())
            packagePath = argv[i];
        else {
            std::cerr << "usage: kelvane-cli sign --key SECRET PACKAGE\n";
            return 2;
        }
    }
    if (keyPath.empty() || packagePath.empty()) {
        std::cerr << "usage: kelvane-cli sign --key SECRET PACKAGE\n";
        return 2;
    }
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
    if (!readPackageForSigning(package, packages, files)) {
        std::cerr << "kelvane-cli sign: " << packagePath << " cannot be read as a firmware package\n";
        return 1;
    }
    if (packages.isEmpty()) {
        std::cerr << "kelvane-cli sign: " << packagePath << " describes no firmware package\n";
        return 1;
    }
    const std::string text =
        signing::writeSignatureFile(keyName, QFileInfo(package).fileName().toStdString(), files, key);
    if (text.empty()) {
        std::cerr << "kelvane-cli sign: " << packagePath << " names a file that a signature cannot list\n";
        return 1;
    }
    QSaveFile out(package + QStringLiteral(".sig"));
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) !=
                                                static_cast<qint64>(text.size()) || !out.commit()) {
        std::cerr << "kelvane-cli sign: " << packagePath << ".sig: " << out.errorString().toStdString() << "\n";
        return 1;
    }
    std::cout << packagePath << ".sig: signed by " << keyName << " (" << packages.size() << " package"
              << (packages.size() == 1 ? "" : "s") << ", " << files.size() << " file" << (files.size() == 1 ? "" : "s")
              << ")\n";
    for (const signing::ManifestEntry& file : files)
        std::cout << "  " << file.name << "\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(sign, "sign", "sign --key SECRET PACKAGE         write PACKAGE.sig, a signature of a firmware package",
                    signPackage);
