#pragma once
// Sub-commands of kelvane-cli register themselves, one file each.

#include <string>

struct CliCommand {
    const char* name;
    const char* usage;     // one line, shown by "kelvane-cli --help"
    int (*run)(int argc, char** argv);   // argv[0] is the sub-command name
};

bool registerCliCommand(const CliCommand& command);

#define KELVANE_CLI_COMMAND(ident, name, usage, fn) \
    static const bool ident##_registered = registerCliCommand(CliCommand{name, usage, fn})
