#pragma once
// The process-wide log stream: every insertion goes, whole and flushed, to
// log.txt (time-stamped), to standard error and to the installed window hook.

#include <boost/iostreams/filtering_stream.hpp>

#include <cstdint>
#include <sstream>
#include <string>

boost::iostreams::filtering_ostream& logStream();

// Lower-case hex without prefix, zero-padded to at least width digits.
std::string toHex(uint32_t value, int width);

// The window installs its hand-off here; without one, texts reach only the file and stderr.
using LogTextHook = void (*)(const std::string& text);
void setLogTextHook(LogTextHook hook);

// Whether the log is also copied to standard error (on by default).
void setLogEcho(bool on);

namespace logdetail {
// Renders a value with the log stream's shared formatting state (manipulators change it).
template <typename T>
std::string render(boost::iostreams::filtering_ostream& log, const T& value);
void lock();
void unlock();
void handOff(const std::string& text);
// To the calling thread's LogContext when it has one, else to log.txt and standard error.
void writeAndFlush(boost::iostreams::filtering_ostream& log, const std::string& text);
void writeShared(boost::iostreams::filtering_ostream& log, const std::string& text);
}  // namespace logdetail

template <typename T>
std::string logdetail::render(boost::iostreams::filtering_ostream& log, const T& value)
{
    std::ostringstream text;
    text.flags(log.flags());
    text.width(log.width());
    text.fill(log.fill());
    text.precision(log.precision());
    text << value;
    log.flags(text.flags());
    log.width(text.width());
    log.fill(text.fill());
    log.precision(text.precision());
    return text.str();
}

// Chosen over the stream's own members, so no insertion can bypass the window.
template <typename T>
boost::iostreams::filtering_ostream& operator<<(boost::iostreams::filtering_ostream& log, const T& value)
{
    logdetail::lock();
    std::string text;
    try {
        text = logdetail::render(log, value);
    } catch (...) {
        logdetail::unlock();
        throw;
    }
    logdetail::unlock();
    logdetail::handOff(text);
    logdetail::writeAndFlush(log, text);
    return log;
}
