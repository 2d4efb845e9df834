#pragma once
// The any-thread hand-offs from the core libraries to the one main window.

#include <atomic>
#include <string>

class Kelvane;

// The one window; set at the end of its constructor, cleared first in its destructor.
extern std::atomic<Kelvane*> mainWindow;

// Log text for the window's log view: queued from worker threads, direct on the GUI thread.
void postLogText(const std::string& text);
// Progress for the window's setProgress slot, same delivery as postLogText.
void postWindowProgress(int value);
