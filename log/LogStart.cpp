/*
 * Builds the opening text of a log: a fixed banner, then a line with the program version.
 */
#include "log/LogStart.h"

#include "log/Version.h"

namespace {
constexpr char banner[] = "\n\n ****************** Log start ********************\n\n";
// One is subtracted for the terminating null.
static_assert(sizeof(banner) - 1 == 54, "banner is 54 characters");
}  // namespace

std::string logStartText()
{
    return banner + std::string("Kelvane ") + programVersion() + "\n";
}
