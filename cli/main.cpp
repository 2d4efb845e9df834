#include "cli/CliCommand.h"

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
