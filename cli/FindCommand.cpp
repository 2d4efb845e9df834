// kelvane-cli find: one discovery query, then a table of the controllers that answered.

#include "cli/CliCommand.h"
#include "discovery/ExtendedBroadcast.h"
#include "discovery/QBrenlowDeviceFinder.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double defaultListenSeconds = 2.0;
constexpr double maxListenSeconds = 3600.0;

struct FoundDevice {
    std::string serial;
    std::string name;
    std::string ip;
};

// Names come from the network: control characters must not reach the terminal as they are.
std::string printableName(const QString& name)
{
    std::string text;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c == QLatin1Char('\\')) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c.unicode()));
            text += c == QLatin1Char('\\') ? std::string("\\\\") : std::string(escaped);
        } else {
            text += QString(c).toStdString();
        }
    }
    return text;
}

// Column width in characters, not bytes, so UTF-8 names line up.
size_t displayWidth(const std::string& text)
{
    return static_cast<size_t>(QString::fromStdString(text).size());
}

void printTable(const std::vector<FoundDevice>& devices)
{
    size_t serialWidth = std::strlen("Serial");
    size_t nameWidth = std::strlen("Name");
    for (const auto& d : devices) {
        serialWidth = std::max(serialWidth, displayWidth(d.serial));
        nameWidth = std::max(nameWidth, displayWidth(d.name));
    }
    auto row = [&](const std::string& serial, const std::string& name, const std::string& ip) {
        std::cout << serial << std::string(serialWidth - displayWidth(serial) + 2, ' ') << name
                  << std::string(nameWidth - displayWidth(name) + 2, ' ') << ip << "\n";
    };
    row("Serial", "Name", "IP");
    for (const auto& d : devices)
        row(d.serial, d.name, d.ip);
}

int usageError(const char* message)
{
    std::cerr << "kelvane-cli find: " << message << "\nusage: kelvane-cli find [--seconds S] [--xb]\n";
    return 2;
}

int runFind(int argc, char** argv)
{
    double seconds = defaultListenSeconds;
    bool extended = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--xb")) {
            extended = true;
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtod(argv[++i], &end);
            if (!end || *end || !std::isfinite(seconds) || seconds < 0 || seconds > maxListenSeconds)
                return usageError("--seconds takes a number from 0 to 3600");
        } else {
            return usageError("unknown or incomplete option");
        }
    }

    if (extended) {
        if (!platform::hasRawSocketRights()) {
            std::cerr << "In this mode, you must run this program as administrator\n";
            return 1;
        }
        enableExtendedBroadcast();
    }

    int appArgc = 1;
    char* appArgv[] = {argv[0], nullptr};
    QCoreApplication app(appArgc, appArgv);

    QBrenlowDeviceFinder finder;
    if (!finder.init()) {
        std::cerr << "Cannot initialize the communication port\n";
        return 1;
    }

    std::vector<FoundDevice> devices;
    // Queued, as in the window: the slot runs on this thread's event loop.
    QObject::connect(&finder, &QBrenlowDeviceFinder::deviceFound, &app,
                     [&devices](const QString& serial, const QString& name, const QString& ip) {
                         devices.push_back({serial.toStdString(), printableName(name), ip.toStdString()});
                     });

    if (!finder.start("")) {
        std::cerr << "kelvane-cli find: the discovery query could not be sent\n";
        return 1;
    }
    QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000.0)), &app, &QCoreApplication::quit);
    app.exec();

    printTable(devices);
    if (devices.empty())
        std::cerr << "no controller answered within " << seconds << " s\n";
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(find, "find", "find [--seconds S] [--xb]   list the controllers answering a discovery query",
                    runFind);
