# Dependencies of the Qt-free build, without any compiled Boost library or installed GoogleTest.

# Boost by its headers only. The host's /usr/include cannot go on a cross compiler's path (the C
# library's headers would shadow the target's), so only the boost folder is linked into the build.
set(KELVANE_BOOST_HEADERS /usr/include/boost CACHE PATH "The boost header folder (holding version.hpp)")
if(NOT EXISTS ${KELVANE_BOOST_HEADERS}/version.hpp)
    # A native Windows toolchain (MSYS2) has them on its own include path.
    find_path(KELVANE_BOOST_PARENT boost/version.hpp)
    if(KELVANE_BOOST_PARENT)
        set(KELVANE_BOOST_HEADERS ${KELVANE_BOOST_PARENT}/boost)
    endif()
endif()
if(NOT EXISTS ${KELVANE_BOOST_HEADERS}/version.hpp)
    message(FATAL_ERROR "Boost headers not found in ${KELVANE_BOOST_HEADERS} (set KELVANE_BOOST_HEADERS)")
endif()
set(KELVANE_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${KELVANE_BOOST_INCLUDE})
file(CREATE_LINK ${KELVANE_BOOST_HEADERS} ${KELVANE_BOOST_INCLUDE}/boost SYMBOLIC COPY_ON_ERROR)

# The components the libraries name, each header-only here: Asio and System are header-only in
# 1.74; of Iostreams only the filters, the tee and the std::filebuf-based file sink are used (the
# compiled part holds file descriptors, memory maps and compression); Date_Time's clocks and ISO
# texts are templates. Boost.Thread is compiled and deliberately has no target: nothing here may
# use it.
foreach(component boost system iostreams date_time)
    add_library(Boost::${component} INTERFACE IMPORTED)
    set_target_properties(Boost::${component} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KELVANE_BOOST_INCLUDE}
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KELVANE_BOOST_INCLUDE})
endforeach()
if(WIN32)
    # Asio's Winsock calls.
    set_property(TARGET Boost::system APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
endif()

# GoogleTest from its sources (Debian: package googletest), for the same target; where there are
# none (MSYS2 ships the built library), the installed one.
set(KELVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(EXISTS ${KELVANE_GTEST_SOURCE}/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KELVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
else()
    find_package(GTest REQUIRED)
endif()
