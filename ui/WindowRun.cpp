#include "ui/WindowRun.h"

#include <QtCore/QMetaObject>

#include <condition_variable>
#include <mutex>
#include <optional>

// What the GUI thread and the run's thread share. Calls queued to the window hold it, so that
// one arriving after the run is gone finds it closed and does nothing.
struct WindowRun::Shared : std::enable_shared_from_this<WindowRun::Shared> {
    Shared(QObject* window, Window callbacks, const std::atomic<bool>& stop)
        : window(window), callbacks(std::move(callbacks)), stop(stop)
    {
    }

    // f on the GUI thread, unless the window gave the run up by then.
    void post(std::function<void()> f)
    {
        QMetaObject::invokeMethod(
            window,
            [self = shared_from_this(), f = std::move(f)] {
                if (!self->isClosing())
                    f();
            },
            Qt::QueuedConnection);
    }

    bool isClosing()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return closing;
    }

    QObject* const window;   // outlives the run: the run's thread ends before the window does
    const Window callbacks;
    const std::atomic<bool>& stop;

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;          // the window gave the run up: every wait ends
    bool running = false;          // the run's thread was started
    bool parked = false;           // waiting for the operator's go
    bool ended = false;
    std::optional<Core> allowed;   // the core the operator asked for, until the run takes it
    std::optional<bool> started;   // the answer to the last startCore
    std::optional<int> choice;
};

WindowRun::WindowRun(QObject* window, Window callbacks, const ControllerAddress& address, RunSettings settings)
    : shared(std::make_shared<Shared>(window, std::move(callbacks), stopRequest)),
      run(address, [&] {
          settings.stopRequest = &stopRequest;
          return settings;
      }()),
      gates(shared)
{
}

WindowRun::~WindowRun()
{
    stop();
    {
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->closing = true;
    }
    shared->changed.notify_all();
    if (worker.joinable())
        worker.join();
}

ProgrammingRun::Report WindowRun::requestProgrammingMode()
{
    return run.requestProgrammingMode();
}

void WindowRun::start(const QList<FirmwareInfo>& catalogue)
{
    {
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->running = true;
    }
    worker = std::thread([this, catalogue] {
        const ProgrammingRun::Report report = run.execute(catalogue, gates);
        if (shared->callbacks.over)
            shared->callbacks.over(report);
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            shared->ended = true;
        }
        shared->changed.notify_all();
        shared->post([shared = shared, report] { shared->callbacks.ended(report); });
    });
}

WindowRun::CoreStart WindowRun::startCore(Core core)
{
    std::unique_lock<std::mutex> hold(shared->mutex);
    if (!shared->running || shared->ended)
        return CoreStart::RunOver;
    shared->allowed = core;
    shared->started.reset();
    shared->changed.notify_all();
    shared->changed.wait(hold, [&] { return shared->started.has_value() || shared->ended; });
    if (!shared->started)
        return CoreStart::RunOver;
    return *shared->started ? CoreStart::Started : CoreStart::Refused;
}

void WindowRun::stop()
{
    stopRequest.store(true);
    std::lock_guard<std::mutex> hold(shared->mutex);
    shared->changed.notify_all();
}

bool WindowRun::busy() const
{
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->running && !shared->parked && !shared->ended;
}

int WindowRun::Gates::choose(const QList<FirmwareInfo>& matches, std::string&)
{
    shared->post([shared = shared, matches] {
        const int chosen = shared->callbacks.choose(matches);
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            shared->choice = chosen;
        }
        shared->changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(shared->mutex);
    shared->changed.wait(hold, [&] { return shared->choice.has_value() || shared->closing; });
    const int chosen = shared->choice.value_or(-1);
    shared->choice.reset();
    return chosen;
}

bool WindowRun::Gates::proceed(Core core)
{
    shared->post([shared = shared, core] { shared->callbacks.readyFor(core); });
    std::unique_lock<std::mutex> hold(shared->mutex);
    shared->parked = true;
    shared->changed.wait(hold, [&] { return shared->allowed == core || shared->closing || shared->stop.load(); });
    shared->parked = false;
    return shared->allowed == core && !shared->closing && !shared->stop.load();
}

void WindowRun::Gates::coreStarted(Core, bool started)
{
    {
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->started = started;
        shared->allowed.reset();
    }
    shared->changed.notify_all();
}

void WindowRun::Gates::coreEnded(Core core, const CoreReport& report)
{
    shared->post([shared = shared, core, report] { shared->callbacks.coreEnded(core, report); });
}
