// kelvane-cli keygen NAME: a key pair for signing firmware packages, NAME.pub and NAME.secret in
// the working directory; the secret file is readable by its owner only.
#include "cli/CliCommand.h"
#include "cli/CommandLine.h"

#include "images/PackageSignature.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Never replaces a file: losing a secret key would orphan every package it signed.
bool writeNewFile(const std::string& path, const std::string& text, bool ownerOnly, std::string& error)
{
#ifndef _WIN32
    // Created with its final permissions, so nobody can open it before they hold.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    // O_EXCL makes the open fail when the name is already taken, so there is no gap between
    // looking for the file and creating it.
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    // write may accept fewer bytes than it is offered, so each pass goes on from the first
    // unwritten byte: 200 bytes taken as 150 and then 50 need two passes. An empty text skips the
    // loop and leaves an empty file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal that arrives before any byte is taken is no failure; the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The message is made before the close, which may change errno.
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result decides too.
    if (::close(fd) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
#else
    QFile file(QString::fromStdString(path));
    // NewOnly does here what O_EXCL does above: the open fails if the file exists.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = path + ": " + file.errorString().toStdString();
        return false;
    }
    if (ownerOnly)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // QFile buffers its output, so a full disk may show only at the flush; both the count and the
    // flush must succeed.
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.flush()) {
        error = path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
#endif
}

const char keygenUsage[] = "keygen NAME";
const char keygenHelp[] =
    "keygen NAME\n"
    "      make a key pair for signing firmware packages in the working directory:\n"
    "      NAME.secret signs (readable by its owner only; keep it private), NAME.pub goes\n"
    "      into the trusted-keys folder of every site. NAME: 1 to 64 letters, digits, '.',\n"
    "      '_' or '-', not starting with '.' or '-'. An existing file is never replaced.";

int keygen(int argc, char** argv)
{
    CommandLine line("keygen", keygenUsage, keygenHelp);
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    const std::vector<std::string> arguments = line.arguments();
    if (arguments.size() != 1)
        return line.usageError("name the key pair");
    const std::string name = arguments.front();
    // The name becomes part of two file names, so it is checked before a path is built from it.
    if (!signing::isKeyName(name))
        return line.usageError("'" + name +
                               "' is not a key name (1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-')");
    if (!signing::ready()) {
        std::cerr << "kelvane-cli keygen: the cryptography library cannot start\n";
        return 1;
    }
    const std::string publicPath = name + ".pub", secretPath = name + ".secret";
    // Both names are looked up before a key is made, so a leftover NAME.pub ends the command
    // without a new NAME.secret appearing. writeNewFile still refuses a file that turns up in
    // between.
    for (const std::string& path : {publicPath, secretPath}) {
        if (QFileInfo::exists(QString::fromStdString(path))) {
            std::cerr << "kelvane-cli keygen: " << path << " already exists\n";
            return 1;
        }
    }
    signing::PublicKey publicKey;
    signing::SecretKey secretKey;
    signing::makeKeyPair(publicKey, secretKey);
    std::string error;
    // The secret file is written first, and || stops at the first failure, so no public key is
    // left for a secret that was not saved.
    if (!writeNewFile(secretPath, signing::writeSecretKeyFile(name, secretKey), true, error) ||
        !writeNewFile(publicPath, signing::writePublicKeyFile(name, publicKey), false, error)) {
        std::cerr << "kelvane-cli keygen: " << error << "\n";
        return 1;
    }
    std::cout << "Key pair " << name << ": " << secretPath << " signs (keep it private), " << publicPath
              << " goes into the trusted-keys folder of every site\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(keygen, "keygen", "keygen NAME                       make a key pair for signing firmware packages",
                    keygen);
