// kelvane-cli find: one discovery query, then a table of the controllers that answered.

#include "cli/CliCommand.h"
#include "cli/CommandLine.h"
#include "cli/Discovery.h"
#include "cli/JsonReport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double defaultListenSeconds = 2.0;

// Column width in characters, not bytes, so UTF-8 names line up.
size_t displayWidth(const std::string& text)
{
    return static_cast<size_t>(QString::fromStdString(text).size());
}

// Works in two passes: the first finds the widest cell of each column, starting from the headings
// so that short values cannot make a column narrower than its title, and the second prints. Names
// are measured as printableName returns them, since that text is what gets printed and it may
// differ in length from the raw name.
void printTable(const std::vector<FoundController>& devices)
{
    size_t serialWidth = std::strlen("Serial");
    size_t nameWidth = std::strlen("Name");
    for (const auto& d : devices) {
        serialWidth = std::max(serialWidth, displayWidth(d.serial.toStdString()));
        nameWidth = std::max(nameWidth, displayWidth(printableName(d.name)));
    }
    auto row = [&](const std::string& serial, const std::string& name, const std::string& ip) {
        // The subtraction is unsigned, so each cell must be counted in the widths above before it
        // is printed. With a width of 8, a serial of 3 characters gets 8 - 3 + 2 = 7 spaces.
        std::cout << serial << std::string(serialWidth - displayWidth(serial) + 2, ' ') << name
                  << std::string(nameWidth - displayWidth(name) + 2, ' ') << ip << "\n";
    };
    row("Serial", "Name", "IP");
    for (const auto& d : devices)
        row(d.serial.toStdString(), printableName(d.name), d.ip.toStdString());
}

void printJson(const std::vector<FoundController>& devices)
{
    QJsonArray list;
    // The name goes in as received, not through printableName, so a program reading the JSON gets
    // the controller's own text.
    for (const auto& d : devices)
        list.append(QJsonObject{{"serial", d.serial}, {"name", d.name}, {"ip", d.ip}});
    printJsonReport(QJsonObject{{"controllers", list}});
}

const char findUsage[] = "find [--seconds S] [--xb] [--json]";
const char findHelp[] =
    "find [--seconds S] [--xb] [--json]\n"
    "      send one discovery query and list the controllers that answer within S seconds\n"
    "      (default 2, at most 3600): serial, name and IP, each once. --xb sends the\n"
    "      extended broadcast through a raw socket (administrator rights); --json prints\n"
    "      one JSON document.";

int runFind(int argc, char** argv)
{
    CommandLine line("find", findUsage, findHelp);
    line.addFlag("xb");
    line.addFlag("json");
    line.addValue("seconds", "S");
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    if (!line.arguments().empty())
        return line.usageError("takes no arguments ('" + line.arguments().front() + "')");
    double seconds = defaultListenSeconds;
    // Without --seconds the default stays in place; parseListenSeconds is called only when the
    // option was given.
    if (line.isSet("seconds") && !parseListenSeconds(line.value("seconds").c_str(), seconds))
        return line.usageError("--seconds takes a number from 0 to 3600");
    const bool extended = line.isSet("xb");
    const bool json = line.isSet("json");

    // QCoreApplication keeps a reference to the count and uses the array for its whole life, so
    // both are locals declared before it. It is handed the program name alone, which keeps the
    // command's own options away from Qt.
    int appArgc = 1;
    char* appArgv[] = {argv[0], nullptr};
    QCoreApplication app(appArgc, appArgv);

    std::vector<FoundController> devices;
    std::string error;
    if (!findControllers(seconds, extended, devices, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    if (json)
        printJson(devices);
    else
        printTable(devices);
    // An empty list is still a completed query: the note goes to standard error, leaving the table
    // or JSON on standard output untouched, and the exit code stays 0.
    if (devices.empty())
        std::cerr << "no controller answered within " << seconds << " s\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(find, "find", "find [--seconds S] [--xb] [--json]  list the controllers answering a discovery query",
                    runFind);
