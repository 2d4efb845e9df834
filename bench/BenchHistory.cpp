// What the history costs: the write a run adds at its end (the store opened, any journal taken
// in, one transaction, as every front end does it), and `kelvane-cli history` / `inventory` as
// whole processes on a store of 100,000 runs.
#include "history/HistoryJournal.h"
#include "history/HistoryRecorder.h"
#include "history/SqliteHistoryStore.h"

#include <benchmark/benchmark.h>

#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace {

HistoryRecord sampleRun(int n)
{
    HistoryRecord r;
    r.id = newRecordId();
    r.startMs = 1765000000000 + int64_t(n) * 60000;
    r.endMs = r.startMs + 83000;
    r.toolVersion = "0.1.0";
    r.computer = "line-3-pc";
    r.user = "operator";
    // 1,000 controllers, 100 runs each at 100,000 runs.
    r.controller = "10.77." + std::to_string(n % 1000 / 250) + "." + std::to_string(n % 250 + 1);
    r.serial = "SN" + std::to_string(n % 1000);
    r.name = "Drive " + std::to_string(n % 1000);
    r.mode = n % 3 == 2 ? RunMode::Verify : RunMode::Program;
    r.packageInfo = "Drive firmware 2." + std::to_string(n % 7);
    r.packageFile = "drive-2." + std::to_string(n % 7) + ".zip";
    r.packageSha256 = std::string(64, 'a');
    r.signer = "acme-drives";
    r.core1 = {CoreResult::Written, 1, 1, "c28.hex", std::string(64, 'b'), 120, 120, 0, 120, true};
    r.core2 = {CoreResult::Written, 2, 1, "arm.hex", std::string(64, 'c'), 60, 60, 0, 60, true};
    r.result = r.mode == RunMode::Verify ? "holds" : "success";
    return r;
}

// A store of `runs` runs, made once per size.
std::string storeWith(int runs)
{
    static QTemporaryDir dir;
    const std::string path = (dir.path() + "/history-" + QString::number(runs) + ".sqlite").toStdString();
    SqliteHistoryStore store(path);
    if (store.runs({"10.77.0.1", std::nullopt}).empty() && runs > 0) {
        std::vector<HistoryRecord> all;
        for (int n = 0; n < runs; ++n)
            all.push_back(sampleRun(n));
        store.write(all);
    }
    return path;
}

// The write at a run's end, into a store that already holds range(0) runs.
void BM_RecordOneRun(benchmark::State& state)
{
    const std::string path = storeWith(int(state.range(0)));
    QTemporaryDir home;
    HistoryRecorder recorder([&] { return std::make_unique<SqliteHistoryStore>(path); },
                             HistoryJournal(home.path() + "/journal.jsonl"));
    int n = 0;
    for (auto _ : state) {
        const HistoryWrite write = recorder.record({sampleRun(n++)});
        if (!write.stored)
            state.SkipWithError(write.error.c_str());
    }
}
BENCHMARK(BM_RecordOneRun)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// `kelvane-cli [--history FILE] COMMAND...` as a whole process, its output read and dropped.
void runCli(benchmark::State& state, const QStringList& command)
{
    const QString path = QString::fromStdString(storeWith(100000));
    for (auto _ : state) {
        QProcess cli;
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(KELVANE_CLI), QStringList{"--history", path} + command);
        if (!cli.waitForFinished(60000) || cli.exitCode() != 0)
            state.SkipWithError("kelvane-cli failed");
    }
}

void BM_HistoryCommand(benchmark::State& state)
{
    static const QStringList forms[] = {{"history"}, {"history", "--json"}, {"history", "--csv"},
                                        {"history", "--controller", "10.77.1.17"}};
    runCli(state, forms[state.range(0)]);
}
BENCHMARK(BM_HistoryCommand)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_InventoryCommand(benchmark::State& state)
{
    runCli(state, state.range(0) ? QStringList{"inventory", "--json"} : QStringList{"inventory"});
}
BENCHMARK(BM_InventoryCommand)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
