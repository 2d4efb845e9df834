/*
 * Turns one discovery request into a list of controllers and checks the two inputs that surround
 * it, the listening time and the received names. findControllers sets up the sockets, sends the
 * query, then runs a local event loop until a timer ends it, and the answers are collected only in
 * that loop.
 */
#include "cli/Discovery.h"

#include "discovery/ExtendedBroadcast.h"
#include "discovery/QBrenlowDeviceFinder.h"
#include "log/PrintableText.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string printableName(const QString& name)
{
    return printableText(name.toUtf8().toStdString());
}

bool findControllers(double seconds, bool extended, std::vector<FoundController>& found, std::string& error)
{
    if (extended) {
        if (!platform::hasRawSocketRights()) {
            error = "In this mode, you must run this program as administrator";
            return false;
        }
        enableExtendedBroadcast();
    }
    QBrenlowDeviceFinder finder;
    if (!finder.init()) {
        error = "Cannot initialize the communication port";
        return false;
    }
    QEventLoop loop;
    // Queued, as in the window: the slot runs on this thread's event loop.
    QObject::connect(&finder, &QBrenlowDeviceFinder::deviceFound, &loop,
                     [&found](const QString& serial, const QString& name, const QString& ip) {
                         found.push_back({serial, name, ip});
                     });
    if (!finder.start("")) {
        error = "kelvane-cli: the discovery query could not be sent";
        return false;
    }
    // Rounded to whole milliseconds: 0.25 becomes 250, and the limit parseListenSeconds sets,
    // 3600, becomes 3600000, which fits an int.
    QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000.0)), &loop, &QEventLoop::quit);
    loop.exec();
    return true;
}

bool parseListenSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    // The whole text must be the number: "2s" stops at the s and is refused, as are empty text and
    // "nan".
    return end && !*end && end != text && std::isfinite(seconds) && seconds >= 0 && seconds <= 3600;
}
