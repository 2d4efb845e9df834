#include "log/LogContext.h"

#include "log/DateAddFilter.h"
#include "log/LogStart.h"

#include <boost/iostreams/device/file.hpp>

#include <atomic>

namespace {
// The innermost scope's context. A plain pointer: a thread-local with a destructor now and then
// hangs the Windows program's exit (MinGW's emulation of thread-exit destructors).
thread_local const std::shared_ptr<LogContext>* threadContext = nullptr;
std::atomic<LogContext::SharedWriter> sharedWriter{nullptr};

void toShared(const std::string& text)
{
    // Text is dropped while no writer is installed.
    if (const LogContext::SharedWriter writer = sharedWriter.load())
        writer(text);
}
}  // namespace

void LogContext::setSharedWriter(SharedWriter writer)
{
    sharedWriter.store(writer);
}

LogContext::LogContext(std::string label, const std::string& filePath) : label(std::move(label)), path(filePath)
{
    file.push(DateAddFilter());
    file.push(boost::iostreams::file_sink(path, std::ios::out | std::ios::app));
    // The cast picks the standard operator<<, so the banner goes only to this file.
    static_cast<std::ostream&>(file) << logStartText();
    file.flush();
}

LogContext::~LogContext()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A last line without its end is still the run's, and must not run into another's.
    if (!pendingLine.empty())
        toShared(label + pendingLine + "\n");
}

std::shared_ptr<LogContext> LogContext::current()
{
    return threadContext ? *threadContext : nullptr;
}

LogContext::Scope::Scope(std::shared_ptr<LogContext> scoped) : context(std::move(scoped)), previous(threadContext)
{
    threadContext = &context;
}

LogContext::Scope::~Scope()
{
    threadContext = previous;
}

void LogContext::write(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    static_cast<std::ostream&>(file).write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    writeShared(text);
}

// Marked lines go to log.txt only when whole, so two runs' lines never share a line.
void LogContext::writeShared(const std::string& text)
{
    if (label.empty()) {
        toShared(text);
        return;
    }
    std::string lines;
    size_t from = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        // After "x", the text "y\nz" sends label + "xy\n" and leaves "z" pending.
        lines += label + pendingLine + text.substr(from, end + 1 - from);
        pendingLine.clear();
        from = end + 1;
    }
    pendingLine += text.substr(from);
    if (!lines.empty())
        toShared(lines);
}
