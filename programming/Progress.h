#pragma once
// Progress of a programming run, 0..100, from any thread. The window installs
// its hand-off (a queued call of its setProgress slot); without one nothing happens.

using ProgressHook = void (*)(int value);
void setProgressHook(ProgressHook hook);
void postProgress(int value);
