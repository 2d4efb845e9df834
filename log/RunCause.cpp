/*
 * Keeps the first failure text of a run and lets code note it without being passed the cause.
 * Threads may share one RunCause, guarded by its mutex, while the current cause and its prefix are
 * per thread.
 */
#include "log/RunCause.h"

namespace {
thread_local std::shared_ptr<RunCause> threadCause;
thread_local std::string threadWhere;
}  // namespace

void RunCause::note(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty note leaves this empty, so the next one still counts.
    if (first.empty())
        first = text;
}

std::string RunCause::text() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return first;
}

RunCause::Scope::Scope(std::shared_ptr<RunCause> cause, std::string where)
    : previousCause(std::move(threadCause)), previousWhere(std::move(threadWhere))
{
    threadCause = std::move(cause);
    threadWhere = std::move(where);
}

RunCause::Scope::~Scope()
{
    threadCause = std::move(previousCause);
    threadWhere = std::move(previousWhere);
}

void noteRunCause(const std::string& text)
{
    // With "Core 2" as the place, "no answer" is noted as "Core 2: no answer".
    if (threadCause)
        threadCause->note(threadWhere.empty() ? text : threadWhere + ": " + text);
}
