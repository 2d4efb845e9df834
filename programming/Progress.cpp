/*
 * Hands a progress value to the calling thread's sink or, without one, to the process-wide hook.
 */
#include "programming/Progress.h"

#include <atomic>

namespace {
std::atomic<ProgressHook> progressHook{nullptr};
thread_local ProgressSink threadSink;
}  // namespace

void setProgressHook(ProgressHook hook)
{
    progressHook.store(hook);
}

void postProgress(int value)
{
    if (threadSink) {
        threadSink(value);
        return;
    }
    // Loaded once, so a hook cleared by another thread cannot turn null between the test and the
    // call.
    if (ProgressHook hook = progressHook.load())
        hook(value);
}

ProgressScope::ProgressScope(ProgressSink sink) : previous(std::move(threadSink))
{
    threadSink = std::move(sink);
}

ProgressScope::~ProgressScope()
{
    threadSink = std::move(previous);
}

ProgressSink ProgressScope::current()
{
    return threadSink;
}
