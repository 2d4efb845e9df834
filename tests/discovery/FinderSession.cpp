// Test helper: one finder, several searches in a row, each report printed as
//   found <search> <serial> <ip> <name>
// Usage: finder-session [--xb] [--searches K] [--ms M]
#include "discovery/ExtendedBroadcast.h"
#include "discovery/QBrenlowDeviceFinder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int searches = 1;
    int listenMs = 1000;
    for (int i = 1; i < argc; ++i) {
        // Takes effect before the finder is created below. Unknown arguments are skipped without a
        // message.
        if (!std::strcmp(argv[i], "--xb"))
            enableExtendedBroadcast();
        else if (!std::strcmp(argv[i], "--searches") && i + 1 < argc)
            searches = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--ms") && i + 1 < argc)
            listenMs = std::atoi(argv[++i]);
    }
    QBrenlowDeviceFinder finder;
    if (!finder.init()) {
        std::printf("init failed\n");
        return 1;
    }
    // The slot holds this by reference, so each report carries the number of the search running
    // when it is delivered, even if the reply belongs to an earlier one.
    int current = 0;
    QObject::connect(&finder, &QBrenlowDeviceFinder::deviceFound, &app,
                     [&current](const QString& serial, const QString& name, const QString& ip) {
                         // The name comes last because it may contain spaces; the fields before it
                         // can then be split at blanks.
                         std::printf("found %d %s %s %s\n", current, qPrintable(serial), qPrintable(ip),
                                     name.toUtf8().constData());
                         std::fflush(stdout);
                     });
    for (current = 1; current <= searches; ++current) {
        const bool sent = finder.start("");
        std::printf("search %d sent=%d\n", current, sent ? 1 : 0);
        std::fflush(stdout);
        // Replies are delivered only while an event loop runs. The full time is waited even if
        // `start` returned false.
        QEventLoop wait;
        QTimer::singleShot(listenMs, &wait, &QEventLoop::quit);
        wait.exec();
    }
    return 0;
}
