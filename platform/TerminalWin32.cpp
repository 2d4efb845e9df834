/*
 * Both queries first turn the C stream into its console handle through consoleOf, and both give up
 * when there is none.
 */
#include "platform/Terminal.h"

#include <io.h>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace platform {
namespace {

HANDLE consoleOf(std::FILE* stream)
{
    const int fd = _fileno(stream);
    if (fd < 0 || !_isatty(fd))
        return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

bool isLiveTerminal(std::FILE* stream)
{
    const HANDLE console = consoleOf(stream);
    DWORD mode = 0;
    // _isatty also accepts character devices such as NUL, which GetConsoleMode then refuses.
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return false;
    // Consoles before Windows 10 show the escapes as text: those get the line-by-line report.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminalColumns(std::FILE* stream)
{
    const HANDLE console = consoleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
        return 0;
    // Both edges are inclusive, so Left 0 and Right 119 give 120 columns; the visible window is
    // measured, not the scroll buffer.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
