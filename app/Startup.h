#pragma once
// Reading the command-line words: the option word, the translation and the two early stops.

#include "ui/Options.h"

#include <QtCore/QStringList>
#include <QtCore/QTranslator>
#include <QtWidgets/QMessageBox>

#include <memory>

struct StartupDecision {
    enum Stop {
        OpenWindow,          // go on to the main window
        ShowHelp,            // "?": the help box instead of the window
        NeedAdministrator,   // "xb" without the rights raw sockets need
    };
    int options = defaultOptions;
    Stop stop = OpenWindow;
};

// What "xb" needs from the platform; replaceable so both answers can be exercised.
struct ExtendedBroadcastSwitch {
    bool (*hasRights)();
    bool (*enable)();
};
ExtendedBroadcastSwitch systemExtendedBroadcastSwitch();

// Handles the words in order; the first of "ru", "fd", "xb", "nza", "?" equal to a word
// decides, any other word is ignored. "ru" installs a translator kept in `translator`.
StartupDecision readCommandLine(const QStringList& words, std::unique_ptr<QTranslator>& translator,
                                const ExtendedBroadcastSwitch& broadcast = systemExtendedBroadcastSwitch());

std::unique_ptr<QMessageBox> makeHelpBox();
std::unique_ptr<QMessageBox> makeAdministratorBox();

// The whole process: words, then exactly one of the help box, the administrator
// message or the main window; returns the exit code of the event loop that ran.
int runKelvane(int argc, char** argv);
