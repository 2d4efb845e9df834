#pragma once
// One command's command line: its own options and arguments, the options every command takes
// (-h/--help, --version, --quiet), values as --name value or --name=value, and a usage error's
// form: the message and the command's usage line on standard error, exit code 2.

#include <QCommandLineParser>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class CommandLine {
public:
    // `usage`: the synopsis after "kelvane-cli "; `help`: what --help prints after "usage: kelvane-cli ",
    // the options every command takes added below it.
    CommandLine(std::string command, std::string usage, std::string help);

    // Names without their dashes.
    void addFlag(const QString& name);
    void addValue(const QString& name, const QString& valueName);

    // nullopt: run the command. Else its exit code, all printed: 0 after --help or --version,
    // 2 after a usage error.
    std::optional<int> parse(int argc, char** argv);

    bool isSet(const QString& name) const;
    std::string value(const QString& name) const;
    // A whole number from low to high in `result`, empty when the option is absent. False (with
    // `result` empty) when the option is given but is no such number.
    bool number(const QString& name, long low, long high, std::optional<long>& result) const;
    std::vector<std::string> arguments() const;
    // --quiet: no progress display and no log lines on the terminal.
    bool quiet() const;

    // "kelvane-cli COMMAND: message" and the usage line on standard error; returns 2.
    int usageError(const std::string& message) const;

private:
    std::string command, usage, help;
    QCommandLineParser parser;
};

// -h/--help, --version and the options every command takes (the table in CommandLine.cpp), for
// the parser of the words before the command's name.
void addGlobalOptions(QCommandLineParser& parser);

// The version line of --version: "kelvane-cli VERSION".
std::string versionLine();
