#pragma once
// The window's programming run: the run steps through its order on a worker thread, and each
// question it has for the window (the firmware choice, when a core may go) is answered on the
// GUI thread. The window never sees a thread or a loader connection.

#include "programming/ProgrammingRun.h"

#include <QtCore/QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class WindowRun {
public:
    // The window's side, each called on the GUI thread (never after the window is gone).
    struct Window {
        // Index into matches, or -1 when the operator chose none.
        std::function<int(const QList<FirmwareInfo>& matches)> choose;
        // The run waits for the operator before this core.
        std::function<void(Core core)> readyFor;
        // The core's thread ended; its last progress has already reached the window.
        std::function<void(Core core, const CoreReport& report)> coreEnded;
        // The run is over.
        std::function<void(const ProgrammingRun::Report& report)> ended;
        // Called on the run's thread as it ends, before `ended`, even when the window gave the
        // run up (the history record); may be empty.
        std::function<void(const ProgrammingRun::Report& report)> over;
    };

    // window: the object the calls are queued to.
    WindowRun(QObject* window, Window callbacks, const ControllerAddress& address, RunSettings settings);
    // Stops the run at its next safe point and waits for its thread.
    ~WindowRun();
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;

    // --- On the GUI thread ---
    // The programming-mode datagrams, at once.
    ProgrammingRun::Report requestProgrammingMode();
    // The rest of the run on its thread.
    void start(const QList<FirmwareInfo>& catalogue);
    enum class CoreStart { Started, Refused, RunOver };
    // The operator's "Program the Core N": returns once the core's identity check is done.
    CoreStart startCore(Core core);
    // From here on the run stops at its next safe point (a core before its next piece).
    void stop();
    // Whether the run's thread is at work, not waiting for the operator and not ended.
    bool busy() const;
    // The first cause of a failure noted so far.
    std::string cause() const { return run.cause(); }

private:
    struct Shared;

    // The run's questions, on its thread.
    class Gates : public ProgrammingRun::Gates {
    public:
        Gates(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
        int choose(const QList<FirmwareInfo>& matches, std::string& reason) override;
        bool proceed(Core core) override;
        void coreStarted(Core core, bool started) override;
        void coreEnded(Core core, const CoreReport& report) override;

    private:
        std::shared_ptr<Shared> shared;
    };

    std::atomic<bool> stopRequest{false};
    std::shared_ptr<Shared> shared;
    ProgrammingRun run;
    Gates gates;
    std::thread worker;
};
