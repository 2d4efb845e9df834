# Dependencies of the full Windows cross build: Boost's headers and GoogleTest as for the Qt-free
# build, and a static Qt 5 with QuaZip and zlib for mingw-w64 from the prefix that
# scripts/build-win-deps fills (KELVANE_WIN_DEPS, which cmake/mingw-w64.cmake puts on the search root).
include(${CMAKE_CURRENT_LIST_DIR}/CoreOnlyDeps.cmake)

if(NOT KELVANE_WIN_DEPS OR NOT EXISTS ${KELVANE_WIN_DEPS}/lib/cmake/Qt5/Qt5Config.cmake)
    message(FATAL_ERROR "KELVANE_WIN_DEPS must name the prefix of scripts/build-win-deps (holding a static Qt 5)")
endif()

# pkg-config (libsodium) reads the prefix's own .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${KELVANE_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_package(Qt5 REQUIRED COMPONENTS Core Gui Widgets Test)
# lrelease runs on the build machine: the host's own (Debian: qttools5-dev-tools, qttools5-dev).
find_package(Qt5LinguistTools REQUIRED NO_CMAKE_FIND_ROOT_PATH
    PATHS /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake /usr/lib/cmake /usr/lib64/cmake)
# The static zlib, never the import library of its DLL.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_package(QuaZip-Qt5 REQUIRED)
if(KELVANE_HISTORY)
    find_package(SQLite3 REQUIRED)
endif()

# A static Qt loads no plugin at run time: every program that shows a window links the Windows
# platform plugin and its style, and the tests the offscreen platform, registered by one source
# that each program using Qt Gui compiles in.
set(KELVANE_QT_PLUGINS ${CMAKE_BINARY_DIR}/kelvane_qt_plugins.cpp)
file(WRITE ${KELVANE_QT_PLUGINS}.in [=[
// Made by cmake/WindowsDeps.cmake: the Qt plugins linked into every program that shows a window.
#include <QtPlugin>
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
Q_IMPORT_PLUGIN(QOffscreenIntegrationPlugin)
Q_IMPORT_PLUGIN(QWindowsVistaStylePlugin)
]=])
configure_file(${KELVANE_QT_PLUGINS}.in ${KELVANE_QT_PLUGINS} COPYONLY)
set_property(TARGET Qt5::Gui APPEND PROPERTY INTERFACE_SOURCES ${KELVANE_QT_PLUGINS})
set_property(TARGET Qt5::Gui APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    Qt5::QWindowsIntegrationPlugin Qt5::QOffscreenIntegrationPlugin)
set_property(TARGET Qt5::Widgets APPEND PROPERTY INTERFACE_LINK_LIBRARIES Qt5::QWindowsVistaStylePlugin)
