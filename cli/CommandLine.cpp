/*
 * Wraps Qt's command line parser for one sub-command. The constructor registers the shared
 * options, the command then adds its own, and parse must come before any value is read. Parsing
 * either settles the command at once, with help, version or a usage error, or applies the shared
 * options and lets the command run. The shared options live in one table that drives both their
 * registration and their effect, which reaches settings outside the object.
 */
#include "cli/CommandLine.h"

#include "images/PackageTrust.h"
#ifdef KELVANE_HISTORY
#include "history/HistoryLocation.h"
#endif

#include "log/LogStream.h"
#include "log/Version.h"

#include <QStringList>

#include <cstdlib>
#include <iostream>

namespace {

// Said under every command's help, next to the options it adds.
const char commonHelp[] =
    "      Every command also takes -h or --help (this text), --version (the program's\n"
    "      version) and --quiet (no progress display and no log lines on the terminal;\n"
    "      the summary, the JSON document and the errors still appear; log.txt is\n"
    "      written as always), --trusted-keys DIR (also trust the keys *.pub in DIR,\n"
#ifdef KELVANE_HISTORY
    "      for development), --history PATH|URL (the history of runs in that SQLite\n"
    "      file or on that postgresql:// server instead of the computer's). An option's\n"
    "      value follows it or its '=': --jobs 4 or --jobs=4.";
#else
    "      for development). An option's value follows it or its '=': --jobs 4 or\n"
    "      --jobs=4.";
#endif

// The options every command takes besides -h/--help and --version, one row each: its name, the
// name of its value (nullptr for a flag), and what it does once the command line is read (a
// message there makes a usage error). Each has its words in commonHelp.
struct GlobalOption {
    // Without dashes, as Qt expects; the same text registers the option and looks it up in parse.
    const char* name;
    const char* valueName;
    // An empty string means success. The lambdas in the table capture nothing, which lets them
    // convert to this plain function pointer.
    std::string (*apply)(const QString& value);
};
const GlobalOption globalOptions[] = {
    {"quiet", nullptr, [](const QString&) { setLogEcho(false); return std::string(); }},
    {"trusted-keys", "DIR",
     [](const QString& folder) {
         // An empty value can still get past the parser, as in --trusted-keys= with nothing after
         // it, so it is refused here.
         if (folder.isEmpty())
             return std::string("--trusted-keys needs a folder");
         PackageTrust::setNamedKeyFolder(folder);
         return std::string();
     }},
#ifdef KELVANE_HISTORY
    {"history", "PATH|URL",
     [](const QString& target) {
         if (target.isEmpty())
             return std::string("--history needs a file or a postgresql:// URL");
         HistoryLocation::setNamed(target.toStdString());
         return std::string();
     }},
#endif
};

// Keeps argv[0] in the list, because Qt's parser takes the first entry for the program name and
// skips it.
QStringList argumentList(int argc, char** argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
#ifdef _WIN32
        list << QString::fromLocal8Bit(argv[i]);   // the console's code page
#else
        list << QString::fromUtf8(argv[i]);
#endif
    return list;
}

}  // namespace

CommandLine::CommandLine(std::string command, std::string usage, std::string help)
    : command(std::move(command)), usage(std::move(usage)), help(std::move(help))
{
    // Makes -jobs mean --jobs; Qt's default would read it as the short options j, o, b and s.
    // Options are also recognised after positional arguments.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    addGlobalOptions(parser);
}

void addGlobalOptions(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(QStringList{"h", "help"}));
    parser.addOption(QCommandLineOption("version"));
    // Qt decides by the value name whether an option takes a value, so a flag must be built
    // without one. The descriptions stay empty because the help text is written by hand.
    for (const GlobalOption& option : globalOptions)
        parser.addOption(option.valueName ? QCommandLineOption(option.name, QString(), option.valueName)
                                          : QCommandLineOption(option.name));
}

// The name must differ from the shared ones, which the constructor has already added: Qt refuses a
// second option of the same name.
void CommandLine::addFlag(const QString& name)
{
    parser.addOption(QCommandLineOption(name));
}

void CommandLine::addValue(const QString& name, const QString& valueName)
{
    parser.addOption(QCommandLineOption(name, QString(), valueName));
}

std::optional<int> CommandLine::parse(int argc, char** argv)
{
    if (!parser.parse(argumentList(argc, argv))) {
        const QStringList unknown = parser.unknownOptionNames();
        // Qt lists unknown names without their dashes, so they are put back by length: x is shown
        // as -x, jbs as --jbs. A known option with its value missing is not in that list and gets
        // Qt's own text below.
        if (!unknown.isEmpty())
            return usageError("unknown or incomplete option '" + std::string(unknown.first().size() == 1 ? "-" : "--") +
                              unknown.first().toStdString() + "'");
        return usageError(parser.errorText().toStdString());
    }
    // Help and version return before any shared option takes effect, and help wins when both are
    // given. A command line that does not parse has already failed above, even with --help in it.
    if (parser.isSet("help")) {
        std::cout << "usage: kelvane-cli " << help << "\n" << commonHelp << "\n";
        return 0;
    }
    if (parser.isSet("version")) {
        std::cout << versionLine() << "\n";
        return 0;
    }
    // Applied in table order, whatever the order typed. The first error stops the loop, but
    // options applied before it stay in effect.
    for (const GlobalOption& option : globalOptions) {
        if (!parser.isSet(option.name))
            continue;
        const std::string error = option.apply(parser.value(option.name));
        if (!error.empty())
            return usageError(error);
    }
    return std::nullopt;
}

bool CommandLine::isSet(const QString& name) const
{
    return parser.isSet(name);
}

std::string CommandLine::value(const QString& name) const
{
    return parser.value(name).toStdString();
}

// An absent option is a success with an empty result, so the caller can tell it from a bad value
// and use its own default.
bool CommandLine::number(const QString& name, long low, long high, std::optional<long>& result) const
{
    result.reset();
    if (!parser.isSet(name))
        return true;
    const std::string text = value(name);
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Refuses empty text, where nothing was converted, and trailing characters, as in 4x. With
    // limits 1 and 8, 9 is refused. Overlong digits come back from strtol as the largest or
    // smallest long, so the range test catches them unless the limit is that value itself.
    if (end == text.c_str() || *end || n < low || n > high)
        return false;
    result = n;
    return true;
}

std::vector<std::string> CommandLine::arguments() const
{
    std::vector<std::string> list;
    for (const QString& argument : parser.positionalArguments())
        list.push_back(argument.toStdString());
    return list;
}

bool CommandLine::quiet() const
{
    return parser.isSet("quiet");
}

// Returns the exit code so that a caller can print and leave in one statement, as parse does.
int CommandLine::usageError(const std::string& message) const
{
    std::cerr << "kelvane-cli " << command << ": " << message << "\nusage: kelvane-cli " << usage << "\n";
    return 2;
}

std::string versionLine()
{
    return std::string("kelvane-cli ") + programVersion();
}
