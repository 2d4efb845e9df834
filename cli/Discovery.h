#pragma once
// One discovery query and the controllers that answer it within a time; needs a QCoreApplication.

#include <QString>

#include <string>
#include <vector>

struct FoundController {
    QString serial;
    QString name;   // as sent by the controller: printableName() before it reaches a terminal
    QString ip;
};

// False with a reason when the ports cannot be opened, the query cannot be sent, or the
// extended broadcast lacks the rights it needs.
bool findControllers(double seconds, bool extended, std::vector<FoundController>& found, std::string& error);

// Names come from the network: control characters must not reach the terminal as they are.
std::string printableName(const QString& name);

// The --seconds value: a number from 0 to 3600.
bool parseListenSeconds(const char* text, double& seconds);
