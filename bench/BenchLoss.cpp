// Full-size two-core transfers against the device simulator on loopback, with strict flash and
// strict loader state, while the simulator loses or damages loader datagrams: how many runs end
// byte-exact, fail cleanly or end wrong (never), and what the recovery costs in time against
// lossless runs with the same device timing. Prints a Markdown table.
//
//   kelvane-bench-loss --firmware DIR [--runs N] [--min-answer-ms MS] [--rows LIST] [--keep-failed LOGS]
//
// LIST: the table's rows to run, numbered from 1, comma-separated (default all). LOGS: a folder
// that keeps the log of every run that did not end byte-exact (row-R-seed-S.log).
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
#include <QTemporaryDir>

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
};

struct Outcome {
    bool reportedSuccess = false;
    bool exact = false;
    double seconds = 0;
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

Outcome transfer(const Profile& profile, int seed, const std::shared_ptr<MemoryData>& m3Image,
                 const std::shared_ptr<MemoryData>& c28Image, const ExchangePolicy& policy,
                 const std::string& runLog)
{
    Outcome outcome;
    QTemporaryDir state;
    const LogContext::Scope logScope(std::make_shared<LogContext>(std::string(), runLog));
    const std::string address = testAddress("kelvane-bench-loss");
    DevSimProcess sim;
    if (!sim.start(QStringList{"--bind", QString::fromStdString(address), "--state-dir", state.path(),
                               "--start-in-loader", "--strict-flash", "--strict-state", "--seed",
                               QString::number(seed)} +
                   (profile.realistic ? QStringList{"--timing", "realistic"} : QStringList{}) + profile.args)) {
        std::cerr << "kelvane-bench-loss: kelvane-devsim did not start\n";
        std::exit(2);
    }
    const auto began = std::chrono::steady_clock::now();
    {
        const LoaderLink link(address, policy);
        const auto m3 = link.client(Core::M3);
        const auto c28 = link.client(Core::C28);
        bool ok = m3->resetC28Core() && m3->startC28Core(0, true);
        ok = ok && C28Loader(c28, c28Image).program() && !c28->hasError();
        ok = ok && M3Loader(m3, m3Image).program() && !m3->hasError();
        outcome.reportedSuccess = ok;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    sim.stop();
    outcome.exact = flashHolds(state.path() + "/m3-flash.bin", *m3Image) &&
                    flashHolds(state.path() + "/c28-flash.bin", *c28Image);
    return outcome;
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
        } else {
            std::cerr << "Usage: kelvane-bench-loss --firmware DIR [--runs N] [--min-answer-ms MS] [--rows LIST]"
                         " [--keep-failed LOGS]\n";
            return 2;
        }
    }
    if (firmware.empty()) {
        std::cerr << "kelvane-bench-loss: --firmware DIR is required\n";
        return 2;
    }
    const auto m3Image = loadHex(firmware + "/kelvane-2.0-m3.hex");
    const auto c28Image = loadHex(firmware + "/kelvane-2.0-c28.hex");
    loaderReceiveTimeoutMs = ExchangePolicy::runAnswerTimeoutMs;   // as the window sets it
    setLogTextHook(discardLog);
    setLogEcho(false);

    const QStringList onePercent{"--drop-requests", "0.01", "--drop-answers", "0.01"};
    const std::vector<Profile> profiles{
        {"lossless, realistic device timing", {}, true, "reference"},
        {"1 % of requests and 1 % of answers lost, realistic device timing", onePercent, true, "all, ≤ 1.2×"},
        {"lossless, no device timing", {}, false, "reference"},
        {"1 % lost each way, no device timing", onePercent, false, "all, ≤ 2×"},
        {"5 % lost each way, realistic device timing", {"--drop-requests", "0.05", "--drop-answers", "0.05"}, true,
         "all, ≤ 2×"},
        {"0.1 % of answers damaged, no device timing", {"--corrupt-answers", "0.001"}, false, "all"},
        {"20 % lost each way, no device timing", {"--drop-requests", "0.2", "--drop-answers", "0.2"}, false,
         "exact or a clean failure"},
    };
    std::printf("Loss time-out %d..%d ms, answer time-out %d ms, slow budget %d ms; %d seeded runs per row.\n\n",
                policy.minAnswerMs, policy.maxAnswerMs, loaderReceiveTimeoutMs, policy.slowBudgetMs, runs);
    std::printf("| Profile | Byte-exact | Failed cleanly | Wrong | Median time | Slowest | Time / lossless | Goal | Load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    double lossless[2] = {0, 0};
    int wrongRuns = 0;
    for (size_t row = 0; row < profiles.size(); ++row) {
        const Profile& profile = profiles[row];
        if (!rows.empty() && std::find(rows.begin(), rows.end(), int(row + 1)) == rows.end())
            continue;
        int exact = 0, failed = 0, wrong = 0;
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            const QString runLog = QDir::current().filePath(QStringLiteral("run.log"));
            QFile::remove(runLog);
            const Outcome outcome = transfer(profile, run + 1, m3Image, c28Image, policy, runLog.toStdString());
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
        const bool reference = std::string(profile.goal) == "reference";
        double& losslessTime = lossless[profile.realistic ? 1 : 0];
        if (reference)
            losslessTime = time;
        wrongRuns += wrong;
        // A lossy row without its lossless row in this run has no ratio.
        const std::string ratio = losslessTime > 0 ? std::to_string(time / losslessTime).substr(0, 4) : "—";
        std::printf("| %s | %d/%d | %d | %d | %.2f s | %.2f s | %s | %s | %s |\n", profile.name, exact, runs, failed,
                    wrong, time, *std::max_element(times.begin(), times.end()), ratio.c_str(), profile.goal,
                    loadAverage().c_str());
        std::fflush(stdout);
    }
    return wrongRuns == 0 ? 0 : 1;
}
