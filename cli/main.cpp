/*
 * Picks the command named on the command line and runs it with the remaining words. Commands enter
 * a shared list through registerCliCommand, which has to happen before main searches it. main
 * first parses the options in front of the name, answers help and version itself, then hands the
 * command an argument array in which those options follow its name. Misuse ends with the usage
 * text on the error stream and exit code 2.
 */
#include "cli/CliCommand.h"
#include "cli/CommandLine.h"
#include "images/PackageTrust.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstring>
#include <iostream>
#include <vector>

namespace {

// The list is built on the first call, so a registration made while another file's globals are
// initialised finds it ready, whatever order the files come in.
std::vector<CliCommand>& commands()
{
    static std::vector<CliCommand> list;
    return list;
}

// Hands `code` back so that a caller can print and return in one statement: requested help goes to
// standard output with 0, a mistake to the error stream with 2.
int usage(std::ostream& out, int code)
{
    out << "usage: kelvane-cli <command> [options]\n\ncommands:\n";
    for (const auto& c : commands())
        out << "  " << c.usage << "\n";
    out << "\n--trusted-keys DIR: also trust the keys (*.pub) in DIR, for development; the keys of a computer\n"
           "  lie in " << TrustLocation::system().keyFolder.toStdString() << ", its policy in "
        << TrustLocation::system().policyFile.toStdString() << "\n";
    return code;
}

}  // namespace

// The constant result lets a call initialise a namespace-scope variable, and so run before main.
bool registerCliCommand(const CliCommand& command)
{
    commands().push_back(command);
    return true;
}

int main(int argc, char** argv)
{
    // The words up to the command's name: --help, --version, or an option every command takes,
    // which the command then reads as its own.
    QCommandLineParser parser;
    // With this mode "-help" is read as --help, not as the letters h, e, l and p. The next setting
    // ends option parsing at the first plain word, so a command's own options are not rejected
    // here as unknown.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    addGlobalOptions(parser);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(arguments)) {
        std::cerr << "kelvane-cli: " << parser.errorText().toStdString() << "\n";
        return usage(std::cerr, 2);
    }
    if (parser.isSet("help"))
        return usage(std::cout, 0);
    if (parser.isSet("version")) {
        std::cout << versionLine() << "\n";
        return 0;
    }
    // Everything from the command's name on counts as positional, so the difference is the name's
    // index. For "kelvane-cli --trusted-keys D verify IP", argc is 5 with 2 positional words, and
    // argv[3] is "verify". With no positional word the index equals argc.
    const int named = argc - parser.positionalArguments().size();
    if (named >= argc)
        return usage(std::cerr, 2);
    const char* name = argv[named];
    if (!std::strcmp(name, "help"))
        return usage(std::cout, 0);
    for (const auto& c : commands()) {
        if (std::strcmp(name, c.name) != 0)
            continue;
        // The command's name first, then the options that came before it, then the rest.
        std::vector<char*> commandArgv{argv[named]};
        commandArgv.insert(commandArgv.end(), argv + 1, argv + named);
        commandArgv.insert(commandArgv.end(), argv + named + 1, argv + argc);
        // The array ends in a null pointer as main's own does, but the count leaves it out. The
        // example above becomes "verify --trusted-keys D IP" and a count of 4, one less than argc
        // because the program's name is dropped.
        commandArgv.push_back(nullptr);
        return c.run(argc - 1, commandArgv.data());
    }
    std::cerr << "kelvane-cli: unknown command '" << name << "'\n";
    return usage(std::cerr, 2);
}
