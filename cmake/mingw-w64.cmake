# Cross build for 64-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-x86-64 and
# gcc-mingw-w64-x86-64). The POSIX thread flavour of the compiler provides std::thread and
# std::mutex; everything is linked statically so the executables need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVANE_MINGW_PREFIX}-windres)

# KELVANE_WIN_DEPS: the prefix scripts/build-win-deps fills (Qt, QuaZip, libsodium for Windows);
# KELVANE_WIN_SQLITE: the one scripts/build-win-sqlite fills.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVANE_MINGW_PREFIX} ${KELVANE_WIN_DEPS} ${KELVANE_WIN_SQLITE})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVANE_WIN_DEPS KELVANE_WIN_SQLITE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
