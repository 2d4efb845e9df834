#include "cli/CliCommand.h"

#include "images/PackageTrust.h"

#include <QString>

#include <cstring>
#include <iostream>
#include <vector>

namespace {

std::vector<CliCommand>& commands()
{
    static std::vector<CliCommand> list;
    return list;
}

int usage(std::ostream& out, int code)
{
    out << "usage: kelvane-cli <command> [options] [--trusted-keys DIR]\n\ncommands:\n";
    for (const auto& c : commands())
        out << "  " << c.usage << "\n";
    out << "\n--trusted-keys DIR: also trust the keys (*.pub) in DIR, for development; the keys of a computer\n"
           "  lie in " << TrustLocation::system().keyFolder.toStdString() << ", its policy in "
        << TrustLocation::system().policyFile.toStdString() << "\n";
    return code;
}

// Takes "--trusted-keys DIR" out of the arguments, wherever it stands. False for a usage error.
bool takeTrustedKeysOption(int& argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trusted-keys"))
            continue;
        if (i + 1 >= argc || !*argv[i + 1]) {
            std::cerr << "kelvane-cli: --trusted-keys needs a folder\n";
            return false;
        }
        PackageTrust::setNamedKeyFolder(QString::fromLocal8Bit(argv[i + 1]));
        for (int k = i; k + 2 <= argc; ++k)
            argv[k] = argv[k + 2];
        argc -= 2;
        --i;
    }
    return true;
}

}  // namespace

bool registerCliCommand(const CliCommand& command)
{
    commands().push_back(command);
    return true;
}

int main(int argc, char** argv)
{
    if (!takeTrustedKeysOption(argc, argv))
        return 2;
    if (argc < 2)
        return usage(std::cerr, 2);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help"))
        return usage(std::cout, 0);
    for (const auto& c : commands())
        if (!std::strcmp(argv[1], c.name))
            return c.run(argc - 1, argv + 1);
    std::cerr << "kelvane-cli: unknown command '" << argv[1] << "'\n";
    return usage(std::cerr, 2);
}
