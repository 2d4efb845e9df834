#pragma once
// Whether this Windows test program runs under Wine, for the few places where Wine's Winsock is
// known to differ from Windows (each caller says how).

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

inline bool runningUnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}  // namespace testsupport
