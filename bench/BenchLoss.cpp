// Full-size two-core transfers against the device simulator on loopback, with strict flash and
// strict loader state, while the simulator loses or damages loader datagrams: how many runs end
// byte-exact, fail cleanly or end wrong (never), and what the recovery costs in time against
// lossless runs with the same device timing. Rows marked so run with CPU-bound processes beside
// (the load of a PC whose other programs work): late answers must not be taken for lost ones.
// Prints a Markdown table.
//
//   kelvane-bench-loss --firmware DIR [--runs N] [--min-answer-ms MS] [--rows LIST] [--keep-failed LOGS]
//                      [--hogs N] [--commit TEXT]
//
// LIST: the table's rows to run, numbered from 1, comma-separated (default all). LOGS: a folder
// that keeps the log of every run that did not end byte-exact (row-R-seed-S.log). --hogs N: run
// every row with N CPU-bound processes beside (default: as the row says). TEXT: the commit named
// in each row.
//
// DIR holds kelvane-fwgen's full-size kelvane-2.0-m3.hex and kelvane-2.0-c28.hex.
#include "harness/DevSimProcess.h"
#include "harness/TestAddress.h"

#include "images/HexParser.h"
#include "images/MemoryData.h"
#include "loader/LoaderLink.h"
#include "log/LogContext.h"
#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "wire/WireContract.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <ctime>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both flash files start at image byte 0x200000; the full images fill every unprotected sector,
// which is image bytes 0x204000..0x27C000 for either core (C28: twice the word addresses).
constexpr uint32_t flashBase = 0x200000;
constexpr uint32_t filledFirst = 0x204000;
constexpr uint32_t filledEnd = 0x27C000;

struct Profile {
    const char* name;
    QStringList args;
    bool realistic;        // the simulator's flash timing
    const char* goal;
    int hogs = 0;          // CPU-bound processes beside the run
    // Changed-only runs against a controller that already holds the package: a run counts as
    // exact when it erased and wrote nothing.
    bool changedOnly = false;
};

struct Outcome {
    bool reportedSuccess = false;
    bool exact = false;
    double seconds = 0;
    long requests = 0;          // loader requests the simulator received
    int repeated = 0;           // exchanges that took more than one send
    int spurious = 0;           // of their repeats, those found not needed
};

// Processes that only spin, until destroyed.
class CpuHogs {
public:
    explicit CpuHogs(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~CpuHogs()
    {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

private:
    std::vector<pid_t> pids_;
};

std::shared_ptr<MemoryData> loadHex(const std::string& path)
{
    auto image = std::make_shared<MemoryData>();
    HexParser parser;
    parser.addReceiver(image);
    std::ifstream in(path);
    if (!in || !parser.parse(in)) {
        std::cerr << "kelvane-bench-loss: cannot read " << path << "\n";
        std::exit(2);
    }
    return image;
}

bool flashHolds(const QString& file, const MemoryData& image)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray flash = in.readAll();
    std::vector<uint8_t> expected(filledEnd - filledFirst);
    image.read(filledFirst, uint32_t(expected.size()), expected.data());
    if (size_t(flash.size()) < filledEnd - flashBase)
        return false;
    return std::equal(expected.begin(), expected.end(),
                      reinterpret_cast<const uint8_t*>(flash.constData()) + (filledFirst - flashBase));
}

QJsonObject simState(const QString& stateDir)
{
    QFile file(stateDir + "/state.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

Outcome transfer(const Profile& profile, int seed, const std::string& firmware, const std::shared_ptr<MemoryData>& m3Image,
                 const std::shared_ptr<MemoryData>& c28Image, const ExchangePolicy& policy,
                 const std::string& runLog)
{
    Outcome outcome;
    QTemporaryDir state;
    const LogContext::Scope logScope(std::make_shared<LogContext>(std::string(), runLog));
    const std::string address = testAddress("kelvane-bench-loss");
    DevSimProcess sim;
    const QString dir = QString::fromStdString(firmware);
    const QStringList holding = profile.changedOnly
        ? QStringList{"--m3-hex", dir + "/kelvane-2.0-m3.hex", "--c28-hex", dir + "/kelvane-2.0-c28.hex"}
        : QStringList{};
    if (!sim.start(QStringList{"--bind", QString::fromStdString(address), "--state-dir", state.path(),
                               "--start-in-loader", "--strict-flash", "--strict-state", "--seed",
                               QString::number(seed)} +
                   (profile.realistic ? QStringList{"--timing", "realistic"} : QStringList{}) + holding + profile.args)) {
        std::cerr << "kelvane-bench-loss: kelvane-devsim did not start\n";
        std::exit(2);
    }
    const auto began = std::chrono::steady_clock::now();
    bool nothingWritten = true;
    {
        const LoaderLink link(address, policy);
        const auto m3 = link.client(Core::M3);
        const auto c28 = link.client(Core::C28);
        C28Loader c28Procedure(c28, c28Image);
        M3Loader m3Procedure(m3, m3Image);
        const WriteMode mode = profile.changedOnly ? WriteMode::ChangedOnly : WriteMode::Full;
        c28Procedure.setWriteMode(mode);
        m3Procedure.setWriteMode(mode);
        bool ok = m3->resetC28Core() && m3->startC28Core(0, true);
        ok = ok && c28Procedure.program() && !c28->hasError();
        ok = ok && m3Procedure.program() && !m3->hasError();
        outcome.reportedSuccess = ok;
        nothingWritten = c28Procedure.sectorCounts().written == 0 && m3Procedure.sectorCounts().written == 0;
        for (const auto& client : {m3, c28}) {
            outcome.repeated += client->recoveredExchanges();
            outcome.spurious += client->spuriousRepeats();
        }
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    sim.stop();
    const QJsonObject simulated = simState(state.path());
    outcome.requests = long(simulated["counters"].toObject()["loaderRequests"].toDouble());
    outcome.exact = flashHolds(state.path() + "/m3-flash.bin", *m3Image) &&
                    flashHolds(state.path() + "/c28-flash.bin", *c28Image);
    if (profile.changedOnly) {
        const bool erasedNone = simulated["m3"].toObject()["erasedSectors"].toArray().isEmpty() &&
                                simulated["c28"].toObject()["erasedSectors"].toArray().isEmpty();
        outcome.exact = outcome.exact && erasedNone && nothingWritten;
    }
    return outcome;
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void discardLog(const std::string&) {}

// The machine's load while a row ran (the one-minute average at its end), or a dash where the
// system does not say.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string oneMinute;
    return in >> oneMinute ? oneMinute : "—";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string firmware;
    int runs = 10;
    ExchangePolicy policy = ExchangePolicy::recovering();
    std::vector<int> rows;
    std::string keepFailed;
    int hogsForAll = -1;
    std::string commit = "—";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--firmware" && i + 1 < argc)
            firmware = argv[++i];
        else if (word == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--min-answer-ms" && i + 1 < argc)
            policy.minAnswerMs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--rows" && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            for (std::string row; std::getline(list, row, ',');)
                rows.push_back(std::atoi(row.c_str()));
        } else if (word == "--keep-failed" && i + 1 < argc) {
            keepFailed = argv[++i];
        } else if (word == "--hogs" && i + 1 < argc) {
            hogsForAll = std::max(0, std::atoi(argv[++i]));
        } else if (word == "--commit" && i + 1 < argc) {
            commit = argv[++i];
        } else {
            std::cerr << "Usage: kelvane-bench-loss --firmware DIR [--runs N] [--min-answer-ms MS] [--rows LIST]"
                         " [--keep-failed LOGS] [--hogs N] [--commit TEXT]\n";
            return 2;
        }
    }
    if (firmware.empty()) {
        std::cerr << "kelvane-bench-loss: --firmware DIR is required\n";
        return 2;
    }
    const auto m3Image = loadHex(firmware + "/kelvane-2.0-m3.hex");
    const auto c28Image = loadHex(firmware + "/kelvane-2.0-c28.hex");
    setLogTextHook(discardLog);
    setLogEcho(false);

    const QStringList onePercent{"--drop-requests", "0.01", "--drop-answers", "0.01"};
    const std::vector<Profile> profiles{
        {"lossless, realistic device timing", {}, true, "reference"},
        {"1 % of requests and 1 % of answers lost, realistic device timing", onePercent, true, "all, ≤ 1.3×"},
        {"lossless, no device timing", {}, false, "reference"},
        {"1 % lost each way, no device timing", onePercent, false, "all, ≤ 2×"},
        {"5 % lost each way, realistic device timing", {"--drop-requests", "0.05", "--drop-answers", "0.05"}, true,
         "all (time: report)"},
        {"0.1 % of answers damaged, no device timing", {"--corrupt-answers", "0.001"}, false, "all"},
        {"20 % lost each way, no device timing", {"--drop-requests", "0.2", "--drop-answers", "0.2"}, false,
         "exact or a clean failure"},
        {"lossless, no device timing, two CPU hogs", {}, false, "all; ≤ 1 repeat per 1,000 exchanges", 2},
        {"5 % of answers duplicated (copy 0–30 ms later) + 1 % lost each way, no device timing, two CPU hogs",
         QStringList{"--duplicate-answers", "0.05", "--duplicate-delay-ms", "30"} + onePercent, false, "all", 2},
        {"jitter: 5 % of answers 5–50 ms late, no device timing, two CPU hogs",
         {"--jitter-answers", "0.05", "--jitter-ms", "5:50"}, false, "all", 2},
        {"changed-only, controller holds the package, no device timing, two CPU hogs", {}, false,
         "all with nothing erased or written", 2, true},
    };
    std::printf("Loss time-out %d..%d ms, answer time-out %d ms, slow budget %d ms, settle %d ms; %d seeded runs per "
                "row.\n\n",
                policy.minAnswerMs, policy.maxAnswerMs, policy.answerTimeoutMs, policy.slowBudgetMs, policy.settleMs,
                runs);
    std::printf("| Profile | Byte-exact | Failed cleanly | Wrong | Median time | Slowest | Time / lossless | Repeated "
                "exchanges per 1,000 (not needed) | Goal | Commit, date | Load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    double lossless[2] = {0, 0};
    int wrongRuns = 0;
    for (size_t row = 0; row < profiles.size(); ++row) {
        const Profile& profile = profiles[row];
        if (!rows.empty() && std::find(rows.begin(), rows.end(), int(row + 1)) == rows.end())
            continue;
        int exact = 0, failed = 0, wrong = 0;
        long requests = 0, repeated = 0, spurious = 0;
        std::vector<double> times;
        const int hogCount = hogsForAll >= 0 ? hogsForAll : profile.hogs;
        const CpuHogs hogs(hogCount);
        for (int run = 0; run < runs; ++run) {
            const QString runLog = QDir::current().filePath(QStringLiteral("run.log"));
            QFile::remove(runLog);
            const Outcome outcome =
                transfer(profile, run + 1, firmware, m3Image, c28Image, policy, runLog.toStdString());
            requests += outcome.requests;
            repeated += outcome.repeated;
            spurious += outcome.spurious;
            if (!keepFailed.empty() && !(outcome.reportedSuccess && outcome.exact)) {
                QDir().mkpath(QString::fromStdString(keepFailed));
                const QString kept = QDir(QString::fromStdString(keepFailed))
                                         .filePath(QStringLiteral("row-%1-seed-%2.log").arg(row + 1).arg(run + 1));
                QFile::remove(kept);
                if (QFile::copy(runLog, kept))
                    std::cerr << "kelvane-bench-loss: kept the log of a run that did not end byte-exact: "
                              << kept.toStdString() << "\n";
            }
            if (!outcome.reportedSuccess)
                ++failed;
            else if (outcome.exact)
                ++exact;
            else
                ++wrong;
            times.push_back(outcome.seconds);
        }
        const double time = median(times);
        const bool reference = std::string(profile.goal) == "reference" && hogCount == 0;
        double& losslessTime = lossless[profile.realistic ? 1 : 0];
        if (reference)
            losslessTime = time;
        wrongRuns += wrong;
        // A lossy row without its lossless row in this run has no ratio.
        const std::string ratio = losslessTime > 0 ? std::to_string(time / losslessTime).substr(0, 4) : "—";
        char perThousand[64];
        std::snprintf(perThousand, sizeof perThousand, "%.2f (%.2f)", requests ? 1000.0 * repeated / requests : 0.0,
                      requests ? 1000.0 * spurious / requests : 0.0);
        const std::string name = std::string(profile.name) +
            (hogsForAll >= 0 && hogCount != profile.hogs ? " [" + std::to_string(hogCount) + " CPU hogs]" : "");
        std::printf("| %s | %d/%d | %d | %d | %.2f s | %.2f s | %s | %s | %s | %s, %s | %s |\n", name.c_str(), exact,
                    runs, failed, wrong, time, *std::max_element(times.begin(), times.end()), ratio.c_str(),
                    perThousand, profile.goal, commit.c_str(), utcNow().c_str(), loadAverage().c_str());
        std::fflush(stdout);
    }
    return wrongRuns == 0 ? 0 : 1;
}
