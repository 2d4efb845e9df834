/*
 * Creates the process-wide log on first use and carries each inserted text to its destinations. An
 * insertion is rendered under insertionMutex, handed to the hook, then written either to the
 * thread's LogContext or to the shared stream. A context comes back here through the writer
 * installed at creation, so its own mutex is taken before insertionMutex. The hook and the echo
 * switch are atomics and can be changed while other threads log.
 */
#include "log/LogStream.h"
#include "log/DateAddFilter.h"
#include "log/LogContext.h"
#include "log/LogStart.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/tee.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace {

std::atomic<boost::iostreams::filtering_ostream*> theStream{nullptr};
std::mutex creationMutex;
// Recursive, so a value whose own output operator logs can do so while operator<< holds the lock
// for rendering.
std::recursive_mutex insertionMutex;
std::atomic<LogTextHook> textHook{nullptr};
std::atomic<bool> echoOn{true};

// Standard error's copy of the log, which a command drawing live lines there can switch off.
class StandardErrorEcho : public boost::iostreams::sink {
public:
    std::streamsize write(const char* s, std::streamsize n)
    {
        if (echoOn.load())
            std::cerr.write(s, n);
        // Reports the whole text as taken even with the echo off, so the tee sees no short write
        // and the file still gets it.
        return n;
    }
};

}  // namespace

boost::iostreams::filtering_ostream& logStream()
{
    auto* stream = theStream.load(std::memory_order_acquire);
    if (stream)
        return *stream;
    std::lock_guard<std::mutex> lock(creationMutex);
    // Another thread may have created the stream while this one waited; the mutex already orders
    // the two, so a relaxed load is enough.
    stream = theStream.load(std::memory_order_relaxed);
    if (!stream) {
        stream = new boost::iostreams::filtering_ostream;
        // The tee stands before the stamp filter, so standard error gets the text without time
        // stamps.
        stream->push(boost::iostreams::tee(StandardErrorEcho()));
        stream->push(DateAddFilter());
        stream->push(boost::iostreams::file_sink("log.txt", std::ios::out | std::ios::app));
        // The banner reaches the file and stderr, never the window.
        static_cast<std::ostream&>(*stream) << logStartText();
        // Before the stream is published: no context may write while its lines have nowhere to go.
        LogContext::setSharedWriter([](const std::string& text) { logdetail::writeShared(logStream(), text); });
        // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
        // chain.
        theStream.store(stream, std::memory_order_release);
    }
    return *stream;
}

std::string toHex(uint32_t value, int width)
{
    // Eight digits for 32 bits and the terminating null.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
    std::string text(digits);
    // Pads but never cuts: 0x1f at width 4 gives "001f", 0x12345 stays "12345".
    if (width > 0 && text.size() < static_cast<size_t>(width))
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

void setLogTextHook(LogTextHook hook)
{
    textHook.store(hook);
}

void setLogEcho(bool on)
{
    echoOn.store(on);
}

namespace logdetail {

void lock()
{
    insertionMutex.lock();
}

void unlock()
{
    insertionMutex.unlock();
}

void handOff(const std::string& text)
{
    if (auto hook = textHook.load())
        hook(text);
}

void writeAndFlush(boost::iostreams::filtering_ostream& log, const std::string& text)
{
    if (const auto context = LogContext::current()) {
        context->write(text);
        return;
    }
    writeShared(log, text);
}

void writeShared(boost::iostreams::filtering_ostream& log, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(insertionMutex);
    static_cast<std::ostream&>(log).write(text.data(), static_cast<std::streamsize>(text.size()));
    log.flush();
}

}  // namespace logdetail

boost::posix_time::ptime DateAddFilter::now()
{
    return boost::posix_time::microsec_clock::local_time();
}

std::string DateAddFilter::stampText(const boost::posix_time::ptime& time)
{
    return boost::posix_time::to_iso_extended_string(time) + " | ";
}
