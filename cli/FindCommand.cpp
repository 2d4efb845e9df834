// kelvane-cli find: one discovery query, then a table of the controllers that answered.

#include "cli/CliCommand.h"
#include "cli/Discovery.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double defaultListenSeconds = 2.0;

// Column width in characters, not bytes, so UTF-8 names line up.
size_t displayWidth(const std::string& text)
{
    return static_cast<size_t>(QString::fromStdString(text).size());
}

void printTable(const std::vector<FoundController>& devices)
{
    size_t serialWidth = std::strlen("Serial");
    size_t nameWidth = std::strlen("Name");
    for (const auto& d : devices) {
        serialWidth = std::max(serialWidth, displayWidth(d.serial.toStdString()));
        nameWidth = std::max(nameWidth, displayWidth(printableName(d.name)));
    }
    auto row = [&](const std::string& serial, const std::string& name, const std::string& ip) {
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
    for (const auto& d : devices)
        list.append(QJsonObject{{"serial", d.serial}, {"name", d.name}, {"ip", d.ip}});
    std::cout << QJsonDocument(QJsonObject{{"controllers", list}}).toJson().toStdString();
}

int usageError(const char* message)
{
    std::cerr << "kelvane-cli find: " << message << "\nusage: kelvane-cli find [--seconds S] [--xb] [--json]\n";
    return 2;
}

int runFind(int argc, char** argv)
{
    double seconds = defaultListenSeconds;
    bool extended = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--xb")) {
            extended = true;
        } else if (!std::strcmp(argv[i], "--json")) {
            json = true;
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            if (!parseListenSeconds(argv[++i], seconds))
                return usageError("--seconds takes a number from 0 to 3600");
        } else {
            return usageError("unknown or incomplete option");
        }
    }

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
    if (devices.empty())
        std::cerr << "no controller answered within " << seconds << " s\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(find, "find", "find [--seconds S] [--xb] [--json]  list the controllers answering a discovery query",
                    runFind);
