#include "programming/Progress.h"

#include <atomic>

namespace {
std::atomic<ProgressHook> progressHook{nullptr};
}

void setProgressHook(ProgressHook hook)
{
    progressHook.store(hook);
}

void postProgress(int value)
{
    if (ProgressHook hook = progressHook.load())
        hook(value);
}
