#pragma once
// Which store a computer's history goes to: the one named on the command line (--history), else
// the one the computer's settings file names ("history = PATH|URL" in kelvane.conf), else the
// computer's own file, which every operator of it shares (Linux: /var/lib/kelvane/history.sqlite;
// Windows: %ProgramData%\Kelvane\history.sqlite).

#include "history/HistoryStore.h"

#include <QString>

#include <memory>
#include <string>

struct HistoryLocation {
    std::string target;   // a file, or a postgresql:// URL
    std::string origin;   // "--history", the settings file's path, or "default"

    // A store named on the command line, for this run. Set once by a front end before any use.
    static void setNamed(const std::string& target);
    // This computer's: the named one, the settings file's, or the default.
    static HistoryLocation ofComputer();
    // As ofComputer() with another settings file (none: empty); HistoryError when that file
    // exists but cannot be read.
    static HistoryLocation of(const QString& settingsFile);
    static std::string defaultFile();

    bool isUrl() const;
    // Opens the store, making a file and its folder when they are missing. Throws HistoryError.
    std::unique_ptr<HistoryStore> open() const;
};
