#pragma once
// The window's side of the history: each run put on record (written on the run's own thread, so
// that a store that makes it wait never stalls the window), and a controller's last known
// package for its row in the device table. A store that cannot take a record is said on standard
// error: the window and its log stay as they are.

#include "programming/ProgrammingRun.h"

#include <QString>

#include <string>

struct WindowRunFacts {
    std::string ip, serial, name;
    WriteMode writeMode = WriteMode::Full;
    int64_t startMs = 0;
};

// A run that reached its end (any end): on the run's thread.
void recordWindowRun(const WindowRunFacts& facts, const ProgrammingRun::Report& report);
// A run refused before its thread started (the controller busy, nothing to program, ...).
void recordWindowRefusal(const WindowRunFacts& facts, const std::string& cause);
// "Last known package: ..." for a controller's row; empty when none is on record. On the GUI thread.
QString lastKnownPackage(const QString& ip);
