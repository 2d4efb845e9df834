#pragma once
// Whether an output stream is a terminal the command-line tool may redraw in place, and how wide
// it is. One implementation per system.

#include <cstdio>

namespace platform {

// True when the stream is a terminal that takes the cursor movement and line erase escapes (on
// Windows a console, switched to processing them; false where it refuses).
bool isLiveTerminal(std::FILE* stream);

// The terminal's width in columns; 0 when unknown.
int terminalColumns(std::FILE* stream);

}  // namespace platform
