#include "log/LogContext.h"

#include "log/DateAddFilter.h"
#include "log/LogStream.h"

#include <boost/iostreams/device/file.hpp>

namespace {
thread_local std::shared_ptr<LogContext> threadContext;
}

LogContext::LogContext(std::string label, const std::string& filePath) : label(std::move(label)), path(filePath)
{
    file.push(DateAddFilter());
    file.push(boost::iostreams::file_sink(path, std::ios::out | std::ios::app));
    static_cast<std::ostream&>(file) << logdetail::startText();
    file.flush();
}

LogContext::~LogContext()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A last line without its end is still the run's, and must not run into another's.
    if (!pendingLine.empty())
        logdetail::writeShared(logStream(), label + pendingLine + "\n");
}

std::shared_ptr<LogContext> LogContext::current()
{
    return threadContext;
}

LogContext::Scope::Scope(std::shared_ptr<LogContext> context) : previous(std::move(threadContext))
{
    threadContext = std::move(context);
}

LogContext::Scope::~Scope()
{
    threadContext = std::move(previous);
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
        logdetail::writeShared(logStream(), text);
        return;
    }
    std::string lines;
    size_t from = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        lines += label + pendingLine + text.substr(from, end + 1 - from);
        pendingLine.clear();
        from = end + 1;
    }
    pendingLine += text.substr(from);
    if (!lines.empty())
        logdetail::writeShared(logStream(), lines);
}
