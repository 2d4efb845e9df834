#pragma once
// Ctrl-C (SIGINT) or SIGTERM during a command: the first asks every run to stop at its next safe
// point, a second ends the process at once. Standard C++ signal handling, which the Windows
// runtime also delivers Ctrl-C through.

#include <atomic>

namespace stopRequest {

// Installs the handlers for the rest of the process.
void install();
// Set by the first signal; what the runs watch.
const std::atomic<bool>& flag();
// The first signal's number, 0 while none came.
int signalNumber();
// How many signals came.
int count();
// 128 + the first signal's number: 130 for SIGINT, 143 for SIGTERM.
int exitCode();
// Its name for the log: "Ctrl-C" or "SIGTERM".
const char* signalName();

}  // namespace stopRequest

#include <functional>
#include <thread>

namespace stopRequest {

// For as long as it lives: on a thread of its own, calls onFirst once after the first request,
// and after a second one calls onSecond and ends the process with exitCode(), at once.
class Watcher {
public:
    Watcher(std::function<void()> onFirst, std::function<void()> onSecond);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    void watch();

    std::function<void()> onFirst, onSecond;
    std::atomic<bool> finished{false};
    std::thread thread;
};

}  // namespace stopRequest
