/*
 * Returns the version string the build defines as KELVANE_VERSION.
 */
#include "log/Version.h"

const char* programVersion()
{
    return KELVANE_VERSION;
}
