/*
 * Asks the kernel about the stream's descriptor; a failed size query, as on a pipe, gives 0
 * columns.
 */
#include "platform/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool isLiveTerminal(std::FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}

int terminalColumns(std::FILE* stream)
{
    winsize size{};
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace platform
