#include "cli/CliCommand.h"
#include "cli/CommandLine.h"

#include <QCommandLineParser>
#include <QStringList>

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
    out << "usage: kelvane-cli <command> [options]\n\ncommands:\n";
    for (const auto& c : commands())
        out << "  " << c.usage << "\n";
    return code;
}

}  // namespace

bool registerCliCommand(const CliCommand& command)
{
    commands().push_back(command);
    return true;
}

int main(int argc, char** argv)
{
    // Before the command only --help and --version; the command parses the rest, its own options
    // and those every command takes (cli/CommandLine.cpp).
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addOption(QCommandLineOption(QStringList{"h", "help"}));
    parser.addOption(QCommandLineOption("version"));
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
    if (argc < 2)
        return usage(std::cerr, 2);
    if (!std::strcmp(argv[1], "help"))
        return usage(std::cout, 0);
    for (const auto& c : commands())
        if (!std::strcmp(argv[1], c.name))
            return c.run(argc - 1, argv + 1);
    std::cerr << "kelvane-cli: unknown command '" << argv[1] << "'\n";
    return usage(std::cerr, 2);
}
