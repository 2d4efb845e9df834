#pragma once
// Progress of a programming run, 0..100, from any thread. The window installs
// its hand-off (a queued call of its setProgress slot); without one nothing happens.
// A thread that carries one of several runs at once names that run's own receiver instead.

#include <functional>

using ProgressHook = void (*)(int value);
void setProgressHook(ProgressHook hook);
void postProgress(int value);

using ProgressSink = std::function<void(int value)>;

// The calling thread's progress goes to sink (when set) for the scope's lifetime.
class ProgressScope {
public:
    explicit ProgressScope(ProgressSink sink);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    static ProgressSink current();

private:
    ProgressSink sink;
    const ProgressSink* previous;
};
