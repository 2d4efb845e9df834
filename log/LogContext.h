#pragma once
// The log lines of one controller's run while several run in one process: each thread of the
// run names its context, and its lines then go whole to log.txt, marked with the run's label,
// and as they are to the run's own stamped file. Threads without a context log as before.

#include <boost/iostreams/filtering_stream.hpp>

#include <memory>
#include <mutex>
#include <string>

class LogContext {
public:
    // label: put before each of the run's lines in log.txt; empty leaves them unmarked and
    // unbuffered. filePath: the run's own file, appended with a start banner as log.txt is.
    LogContext(std::string label, const std::string& filePath);
    ~LogContext();
    LogContext(const LogContext&) = delete;
    LogContext& operator=(const LogContext&) = delete;

    const std::string& filePath() const { return path; }

    // The calling thread's context, null when it has none.
    static std::shared_ptr<LogContext> current();

    // Gives the calling thread a context for its lifetime, and puts the previous one back.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<LogContext> context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<LogContext> context;
        const std::shared_ptr<LogContext>* previous;
    };

    // One insertion of a thread in this context (called by the log stream).
    void write(const std::string& text);

    // Where marked lines go, whole: log.txt, which the log stream installs once it exists.
    using SharedWriter = void (*)(const std::string& text);
    static void setSharedWriter(SharedWriter writer);

private:
    void writeShared(const std::string& text);

    std::string label;
    std::string path;
    std::mutex mutex;
    std::string pendingLine;   // the start of a marked line whose end has not come yet
    boost::iostreams::filtering_ostream file;
};
