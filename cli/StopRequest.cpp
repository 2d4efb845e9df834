#include "cli/StopRequest.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace stopRequest {

namespace {

std::atomic<bool> requested{false};
std::atomic<int> firstSignal{0};
std::atomic<int> signals{0};

extern "C" void onStopSignal(int number)
{
    // The Windows runtime puts the default action back before it calls a handler.
    std::signal(number, onStopSignal);
    int none = 0;
    firstSignal.compare_exchange_strong(none, number);
    requested.store(true);
    signals.fetch_add(1);
}

}  // namespace

void install()
{
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

const std::atomic<bool>& flag()
{
    return requested;
}

int signalNumber()
{
    return firstSignal.load();
}

int count()
{
    return signals.load();
}

int exitCode()
{
    return 128 + signalNumber();
}

const char* signalName()
{
    return signalNumber() == SIGINT ? "Ctrl-C" : "SIGTERM";
}

Watcher::Watcher(std::function<void()> onFirst, std::function<void()> onSecond)
    : onFirst(std::move(onFirst)), onSecond(std::move(onSecond)), thread([this] { watch(); })
{
}

Watcher::~Watcher()
{
    finished.store(true);
    thread.join();
}

// A signal handler may do next to nothing; the work is done here, where the log can be written.
void Watcher::watch()
{
    constexpr auto pollInterval = std::chrono::milliseconds(20);
    bool reported = false;
    while (!finished.load()) {
        const int seen = count();
        if (seen >= 1 && !reported) {
            reported = true;
            onFirst();
        }
        if (seen >= 2) {
            onSecond();
            std::_Exit(exitCode());
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

}  // namespace stopRequest
