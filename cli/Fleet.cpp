/*
 * Runs one job per controller on a small pool of threads and shows how far each has got. Workers
 * take target indexes from a shared counter, ask whether the rollout still lets that target start,
 * run the job and store its result in the slot of the same index. The job reports through a
 * ControllerStatus, which keeps the state under its own lock and then tells FleetDisplay. On a
 * live terminal the calling thread redraws all lines on a timer; in the other forms the reporting
 * thread writes its own line or event.
 */
#include "cli/Fleet.h"

#include "log/LogContext.h"
#include "log/LogStream.h"
#include "platform/Terminal.h"
#include "programming/Progress.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <thread>

namespace {

constexpr auto redrawInterval = std::chrono::milliseconds(250);
constexpr int barWidth = 20;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minutes and two-digit seconds, with no hours: 125.4 gives "2:05" and 3700 gives "61:40".
std::string clockText(double seconds)
{
    const long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Column width in characters, not bytes, so UTF-8 names line up.
size_t width(const std::string& text)
{
    return static_cast<size_t>(QString::fromStdString(text).size());
}

std::string padded(const std::string& text, size_t columns)
{
    // Text wider than the column is returned whole; without the test the unsigned subtraction
    // would wrap to a huge count.
    const size_t w = width(text);
    return text + std::string(columns > w ? columns - w : 0, ' ');
}

}  // namespace

// Owns the statuses and does all writing of progress to the stream. Its mutex guards the stream
// and the records of what was last sent, while each status has a mutex of its own. A status must
// release its mutex before it calls changed(), because the display takes a snapshot there and that
// locks the same mutex again.
class FleetDisplay {
public:
    FleetDisplay(std::FILE* out, ProgressForm form, const std::vector<FleetTarget>& targets)
        : out(out), form(form), live(form == ProgressForm::Text && platform::isLiveTerminal(out))
    {
        for (const auto& t : targets)
            labelWidth = std::max(labelWidth, width(t.label()));
        for (size_t i = 0; i < targets.size(); ++i) {
            labels.push_back(targets[i].label());
            ips.push_back(targets[i].ip());
            // Held by pointer because a ControllerStatus contains a mutex and cannot be moved, and
            // because the workers keep references to it.
            statuses.push_back(std::make_unique<ControllerStatus>(*this, i));
            lastKey.emplace_back();
            lastEvent.emplace_back();
        }
    }

    bool isLive() const { return live; }
    ControllerStatus& status(size_t i) { return *statuses[i]; }

    // Without a terminal, a line whenever a controller's stage, tenth or end changes.
    void changed(size_t i)
    {
        if (form == ProgressForm::Events)
            return event(i);
        if (live || form == ProgressForm::None)
            return;
        const ControllerStatus::Snapshot s = statuses[i]->snapshot();
        // The fields that make a new line worth printing. Progress of 41 and 47 both give tenth 4
        // and print once, 50 gives a new key; the final text is part of it, so the end is printed
        // even when stage and tenth stay the same.
        const std::string key = s.stage + "|" + std::to_string(s.percent < 0 ? -1 : s.percent / 10) + "|" + s.text;
        std::lock_guard<std::mutex> lock(mutex);
        if (key == lastKey[i])
            return;
        lastKey[i] = key;
        const std::string text = line(i, s) + "\n";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    }

    // On a terminal, every controller's line redrawn in place.
    void redraw(bool first)
    {
        if (!live)
            return;
        // A line longer than the terminal would wrap and throw the redraw off by a row.
        const int width = platform::terminalColumns(out);
        // One column is left free so that a full line does not reach the edge. When no usable
        // width is reported, 1000 in effect turns the cut off.
        const int columns = width > 1 ? width - 1 : 1000;
        std::string text;
        // Each line ends in a newline, so the cursor rests just below the block; moving up by the
        // number of controllers returns it to the first line. On the first draw there is no block
        // to go back over.
        if (!first)
            text += "\x1b[" + std::to_string(statuses.size()) + "A";
        for (size_t i = 0; i < statuses.size(); ++i)
            text += "\r\x1b[2K" + QString::fromStdString(line(i, statuses[i]->snapshot())).left(columns).toStdString() + "\n";
        std::lock_guard<std::mutex> lock(mutex);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    }

private:
    // What was last reported for one controller. The starting values match a fresh status, so
    // nothing is sent until a stage is entered.
    struct Sent {
        unsigned stageNumber = 0;
        int percent = -1;
    };

    // The snapshot is taken under the lock, so that two threads of one run cannot send its
    // changes out of order.
    void event(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const ControllerStatus::Snapshot s = statuses[i]->snapshot();
        Sent& sent = lastEvent[i];
        std::string text;
        // A change of stage is tested first and wins over the percentage. Storing the new stage's
        // percent of -1 then lets its first value, even 0, count as a change. A finish changes
        // neither number and so sends no event.
        if (s.stageNumber != sent.stageNumber)
            text = progressEvent("stage", ips[i], s);
        else if (s.percent >= 0 && s.percent != sent.percent)
            text = progressEvent("progress", ips[i], s);
        else
            return;
        sent = {s.stageNumber, s.percent};
        text += "\n";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    }

    std::string line(size_t i, const ControllerStatus::Snapshot& s) const
    {
        std::ostringstream text;
        text << padded(labels[i], labelWidth) << "  ";
        // The final text replaces stage, bar and speed altogether.
        if (s.done) {
            text << s.text;
            return text.str();
        }
        text << s.stage;
        if (s.percent < 0)
            return text.str();
        const int percent = std::min(100, std::max(0, s.percent));
        // 55 percent fills 55 * 20 / 100 = 11 of the 20 places and leaves 9 dots. The clamp above
        // keeps both repeat counts from going negative when a job reports a value outside 0 to
        // 100.
        const int filled = percent * barWidth / 100;
        text << " [" << std::string(filled, '#') << std::string(barWidth - filled, '.') << "] " << std::setw(3)
             << percent << "%";
        // The flash pass reports 0..95; the rest is the start of the program.
        if (s.coreBytes > 0 && percent > 0 && percent < 100 && s.elapsed > 0) {
            // At 19 percent, 19 / 95 = 0.2 of the bytes are done. For 512000 bytes after 10
            // seconds that is 102400 bytes, so 10.0 KiB/s, and the other 409600 bytes give "0:40
            // left".
            const double done = std::min(1.0, percent / 95.0) * double(s.coreBytes);
            const double speed = done / s.elapsed;
            text << "  " << std::fixed << std::setprecision(1) << speed / 1024.0 << " KiB/s";
            if (speed > 0)
                text << "  " << clockText((double(s.coreBytes) - done) / speed) << " left";
        }
        return text.str();
    }

    std::FILE* out;
    ProgressForm form;
    bool live;
    size_t labelWidth = 0;
    std::vector<std::string> labels;
    std::vector<std::string> ips;
    std::vector<Sent> lastEvent;
    std::vector<std::unique_ptr<ControllerStatus>> statuses;
    std::vector<std::string> lastKey;
    std::mutex mutex;
};

// Builds a single compact object without a newline; the caller adds the one that ends the JSON
// line. Missing values are written as null, so each event has the same keys.
std::string progressEvent(const char* event, const std::string& controller, const ControllerStatus::Snapshot& s)
{
    const QJsonValue null(QJsonValue::Null);
    const QJsonObject object{{"event", event},
                             {"controller", QString::fromStdString(controller)},
                             {"core", s.core.empty() ? null : QJsonValue(QString::fromStdString(s.core))},
                             {"stage", QString::fromStdString(s.stage)},
                             {"percent", s.percent < 0 ? null : QJsonValue(std::min(100, s.percent))}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Changes all fields of the stage under one lock, so a snapshot cannot mix the new name with the
// old percentage or start time.
void ControllerStatus::setStage(const std::string& newStage, uint64_t bytes, const char* newCore)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stage = newStage;
        // The count makes entering the same stage name twice still visible as a change, which
        // comparing names would miss.
        ++stageNumber;
        core = newCore ? newCore : "";
        percent = -1;
        coreBytes = bytes;
        stageStart = std::chrono::steady_clock::now();
    }
    // Called after the lock's block has closed: changed() takes a snapshot, which would otherwise
    // wait for a mutex this thread already holds.
    display.changed(index);
}

void ControllerStatus::setProgress(int value)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        percent = value;
    }
    display.changed(index);
}

void ControllerStatus::finish(const std::string& finalText)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        text = finalText;
    }
    display.changed(index);
}

// Copies everything under the lock, so the display can format the text without holding up the job.
// The elapsed time is worked out at this moment, which is why the speed falls between two progress
// reports.
ControllerStatus::Snapshot ControllerStatus::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    Snapshot s;
    s.stage = stage;
    s.stageNumber = stageNumber;
    s.core = core;
    s.percent = percent;
    s.coreBytes = coreBytes;
    s.elapsed = secondsSince(stageStart);
    s.done = done;
    s.text = text;
    return s;
}

std::string controllerLogFile(const std::string& ip)
{
    std::string name = ip;
    std::replace(name.begin(), name.end(), ':', '-');   // IPv6 text, not allowed in every file system
    return "log-" + name + ".txt";
}

// Blocks until each target has a result. The job is called from several threads at once when jobs
// is above 1, so whatever it shares must allow that; what it captures by reference needs to live
// only until this call returns.
std::vector<FleetResult> runFleet(const std::vector<FleetTarget>& targets, int jobs, std::FILE* displayOut,
                                  ProgressForm form, const FleetJob& job, const FleetStages& stages)
{
    // Sized before the threads start and not resized afterwards: each worker writes only the slot
    // of the index it took, so the slots need no lock.
    std::vector<FleetResult> results(targets.size());
    FleetDisplay display(displayOut, form, targets);
    const bool several = targets.size() > 1;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};

    // The rollout's state: guarded by stageMutex.
    std::mutex stageMutex;
    std::condition_variable canaryDone;
    // A canary count above the number of targets is cut to it; otherwise the wait for
    // canariesFinished would have no end.
    const size_t canaries = std::min(stages.canary, targets.size());
    size_t canariesFinished = 0;
    std::string canaryFailed;   // the first canary that did not reach the wanted result
    int failures = 0;

    // Empty when target i may start; else why it is held back. Targets past the canaries wait for them.
    auto holdBack = [&](size_t i) -> std::string {
        std::unique_lock<std::mutex> lock(stageMutex);
        if (i >= canaries) {
            // This cannot wait for a canary nobody runs: indexes are handed out in rising order,
            // so by the time a later target is taken each canary has been taken too. The wait
            // releases stageMutex, which lets settle() record the canaries.
            canaryDone.wait(lock, [&] { return canariesFinished == canaries; });
            if (!canaryFailed.empty())
                return "not started: canary " + canaryFailed + " did not succeed";
        }
        if (stages.maxFailures > 0 && failures >= stages.maxFailures)
            return "not started: " + std::to_string(failures) + " controller(s) failed (--max-failures " +
                   std::to_string(stages.maxFailures) + ")";
        return {};
    };
    // Must be called once for each target, held back or run. A canary that skipped it would leave
    // the later targets waiting for good.
    auto settle = [&](size_t i, const FleetResult& result) {
        std::lock_guard<std::mutex> lock(stageMutex);
        if (result.result == "failed")
            ++failures;
        if (i < canaries) {
            // A canary has to reach the wanted result exactly, so "skipped" or "not started" stops
            // the rollout as well, while the failure count above rises for "failed" alone.
            if (result.result != stages.wanted && canaryFailed.empty())
                canaryFailed = targets[i].ip();
            if (++canariesFinished == canaries)
                canaryDone.notify_all();
        }
    };

    auto worker = [&] {
        // The atomic counter gives each index to one worker. A worker that finishes early takes
        // the next target, so slow controllers do not hold up a fixed share of the list.
        for (size_t i = next++; i < targets.size(); i = next++) {
            const FleetTarget& target = targets[i];
            ControllerStatus& status = display.status(i);
            FleetResult& result = results[i];
            const std::string heldBack = holdBack(i);
            if (!heldBack.empty()) {
                result.startMs = result.endMs = QDateTime::currentMSecsSinceEpoch();
                result.result = "not started";
                result.reason = heldBack;
                status.finish(heldBack);
                settle(i, result);
                ++finished;
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const int64_t startMs = QDateTime::currentMSecsSinceEpoch();
            // Set before the job starts, so the name is there for the log context and stays in the
            // result if the job throws.
            result.logFile = controllerLogFile(target.ip());
            {
                auto context = std::make_shared<LogContext>(several ? "[" + target.ip() + "] " : std::string(),
                                                            result.logFile);
                LogContext::Scope logScope(context);
                // Ends with this block, together with the log scope, so progress and log lines are
                // tied to this controller only while its job runs.
                ProgressScope progressScope([&status](int value) { status.setProgress(value); });
                try {
                    // Assigning the job's result replaces the whole struct, including the log name
                    // set above, so the name is kept aside and put back. The times are filled in
                    // after the job for the same reason.
                    const std::string logFile = result.logFile;
                    result = job(target, status);
                    result.logFile = logFile;
                } catch (const std::exception& e) {
                    logStream() << "Run stopped: " << e.what() << "\n";
                    result.result = "failed";
                    result.reason = e.what();
                }
            }
            result.seconds = secondsSince(start);
            result.startMs = startMs;
            result.endMs = QDateTime::currentMSecsSinceEpoch();
            status.finish(result.result == "success" ? "Success."
                                                     : result.result + (result.reason.empty() ? "" : ": " + result.reason));
            // The result must be complete here, since it decides whether waiting targets may
            // start. The finished count rises last, so the drawing loop ends only after the last
            // final text has been set.
            settle(i, result);
            ++finished;
        }
    };

    // No more threads than targets, and at least one when there is a target, even if jobs is zero
    // or negative.
    const size_t threads = std::min(targets.size(), static_cast<size_t>(std::max(1, jobs)));
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back(worker);
    display.redraw(true);
    while (finished.load() < targets.size()) {
        // Without a live terminal redraw() does nothing and the loop only waits for the end, so it
        // looks more often and returns sooner.
        std::this_thread::sleep_for(display.isLive() ? redrawInterval : std::chrono::milliseconds(50));
        display.redraw(false);
    }
    for (auto& w : workers)
        w.join();
    // Draws once more after the join, so that the lines left on the screen show the final texts.
    display.redraw(false);
    return results;
}

// Expects one result per target in the same order, as runFleet returns them. The widths come from
// the headings and all rows before the first line is printed.
void printSummary(std::ostream& out, const std::vector<FleetTarget>& targets, const std::vector<FleetResult>& results)
{
    const std::vector<std::string> head{"Controller", "Package", "Result", "Time", "Reason"};
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string controller =
            targets[i].name.empty() ? targets[i].ip() : targets[i].name + " (" + targets[i].ip() + ")";
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", results[i].seconds);
        rows.push_back({controller, results[i].package.empty() ? "-" : results[i].package, results[i].result, seconds,
                        results[i].reason});
    }
    std::vector<size_t> widths;
    for (const auto& h : head)
        widths.push_back(width(h));
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], width(row[c]));
    auto print = [&](const std::vector<std::string>& row) {
        std::string text;
        for (size_t c = 0; c < row.size(); ++c)
            text += c + 1 < row.size() ? padded(row[c], widths[c] + 2) : row[c];
        // An empty reason would leave the padding of the column before it at the end of the line.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << "\n";
    };
    print(head);
    for (const auto& row : rows)
        print(row);
}
