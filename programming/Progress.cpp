#include "programming/Progress.h"

#include <atomic>

namespace {
std::atomic<ProgressHook> progressHook{nullptr};
// The innermost scope's sink; a plain pointer, as the log context's (a thread-local with a
// destructor can hang the Windows program's exit).
thread_local const ProgressSink* threadSink = nullptr;
}  // namespace

void setProgressHook(ProgressHook hook)
{
    progressHook.store(hook);
}

void postProgress(int value)
{
    if (threadSink && *threadSink) {
        (*threadSink)(value);
        return;
    }
    if (ProgressHook hook = progressHook.load())
        hook(value);
}

ProgressScope::ProgressScope(ProgressSink scoped) : sink(std::move(scoped)), previous(threadSink)
{
    threadSink = &sink;
}

ProgressScope::~ProgressScope()
{
    threadSink = previous;
}

ProgressSink ProgressScope::current()
{
    return threadSink ? *threadSink : ProgressSink();
}
