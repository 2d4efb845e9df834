// Changed-only runs against full runs, both cores with full-size images, against one simulator
// with realistic flash timing: the time of both cores' flash procedures (first flash request to
// last answer) of each case as a ratio to a full run's in the same benchmark run.
//   kelvane-bench-changed [--address 127.x.y.z] [--seed N] [--markdown FILE]
#include "harness/DevSimProcess.h"

#include "images/MemoryData.h"
#include "loader/LoaderLink.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "programming/Progress.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Words 0x102000..0x13E000 of Core 1 and bytes 0x204000..0x27C000 of Core 2: every unprotected sector.
constexpr uint32_t c28First = 2 * 0x102000, c28End = 2 * 0x13E000;
constexpr uint32_t m3First = 0x204000, m3End = 0x27C000;

// A build of an image: bytes in [first, end), those in [changedFirst, changedEnd) from another build.
std::shared_ptr<MemoryData> image(uint32_t first, uint32_t end, uint8_t build, uint32_t changedFirst = 0,
                                  uint32_t changedEnd = 0, uint8_t changedBuild = 0)
{
    auto data = std::make_shared<MemoryData>();
    std::vector<uint8_t> record(16);
    uint16_t upper = 0xFFFF;
    for (uint32_t a = first; a < end; a += 16) {
        if ((a >> 16) != upper) {
            upper = static_cast<uint16_t>(a >> 16);
            data->linearAddress(upper);
        }
        const uint8_t b = (changedFirst <= a && a < changedEnd) ? changedBuild : build;
        for (int i = 0; i < 16; ++i)
            record[i] = static_cast<uint8_t>(a * 13 + i * 7 + b * 101);
        data->data(16, static_cast<uint16_t>(a), record.data());
    }
    return data;
}

struct Images {
    std::shared_ptr<MemoryData> c28, m3;
};

struct Outcome {
    double seconds = 0;   // both cores' flash procedures
    bool ok = true;
    SectorCounts c28, m3;
};

// Where a run is cut: each core's pass stopped at that progress (0..95), or not run at all.
struct Cut {
    int c28 = -1;   // -1: not cut
    int m3 = -1;
    static constexpr int notRun = -2;
};

// Both cores as a run takes them, cut as given.
Outcome programBoth(const std::string& address, const Images& images, WriteMode mode, Cut cut = {})
{
    Outcome outcome;
    const LoaderLink link(address, ExchangePolicy::recovering());
    const auto m3 = link.client(Core::M3);
    if (!m3->resetC28Core() || !m3->startC28Core(0, true)) {
        outcome.ok = false;
        return outcome;
    }
    for (bool c28 : {true, false}) {
        const int cutPercent = c28 ? cut.c28 : cut.m3;
        if (cutPercent == Cut::notRun)
            continue;
        std::shared_ptr<FlashProcedure> procedure;
        if (c28)
            procedure = std::make_shared<C28Loader>(link.client(Core::C28), images.c28);
        else
            procedure = std::make_shared<M3Loader>(m3, images.m3);
        procedure->setWriteMode(mode);
        std::atomic<bool> stop{false};
        procedure->setCancelRequest(&stop);
        ProgressScope progress([&](int value) {
            if (cutPercent >= 0 && value >= cutPercent)
                stop.store(true);
        });
        const auto start = std::chrono::steady_clock::now();
        const bool passed = procedure->program() && !procedure->hasError();
        outcome.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (cutPercent < 0)
            outcome.ok = outcome.ok && passed;
        (c28 ? outcome.c28 : outcome.m3) = procedure->sectorCounts();
    }
    return outcome;
}

std::string countsText(const Outcome& o)
{
    auto one = [](const SectorCounts& c) {
        return std::to_string(c.skipped) + "/" + std::to_string(c.written) + "/" + std::to_string(c.verified);
    };
    return "Core 1 " + one(o.c28) + ", Core 2 " + one(o.m3);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string address = "127.0.100.90";
    std::string markdown;
    std::string seed = "1";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--address") && i + 1 < argc)
            address = argv[++i];
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = argv[++i];
        else if (!std::strcmp(argv[i], "--markdown") && i + 1 < argc)
            markdown = argv[++i];
        else {
            std::cerr << "usage: kelvane-bench-changed [--address 127.x.y.z] [--seed N] [--markdown FILE]\n";
            return 2;
        }
    }
    QTemporaryDir stateDir;
    DevSimProcess sim;
    if (!stateDir.isValid() ||
        !sim.start({"--bind", QString::fromStdString(address), "--state-dir", stateDir.path(), "--start-in-loader",
                    "--http-port", "8080", "--timing", "realistic", "--strict-flash", "--seed",
                    QString::fromStdString(seed)})) {
        std::cerr << "kelvane-bench-changed: kelvane-devsim did not start on " << address << "\n";
        return 1;
    }
    const Images v1{image(c28First, c28End, 1), image(m3First, m3End, 1)};
    // One sector of Core 1 (words 0x104000..0x106000, 8 K words) from another build.
    const Images v1OneSector{image(c28First, c28End, 1, 2 * 0x104000, 2 * 0x106000, 3), v1.m3};
    const Images v2{image(c28First, c28End, 2), image(m3First, m3End, 2)};

    struct Row {
        const char* what;
        Outcome outcome;
        double goal;   // ratio; 0: the reference
    };
    std::vector<Row> rows;
    auto step = [&](const char* what, const Images& images, WriteMode mode, double goal) {
        const Outcome o = programBoth(address, images, mode);
        std::cerr << what << ": " << o.seconds << " s (" << countsText(o) << ")" << (o.ok ? "" : " FAILED") << "\n";
        rows.push_back({what, o, goal});
        return o.ok;
    };
    bool ok = step("Full run (v1 over the factory flash)", v1, WriteMode::Full, 0);
    ok = ok && step("Controller already holds the package, changed-only", v1, WriteMode::ChangedOnly, 0.05);
    ok = ok && step("One sector (8 K words of Core 1) differs, changed-only", v1OneSector, WriteMode::ChangedOnly, 0.10);
    // A full run of v2 cut half-way, as by a power cut, its reset vector left erased: half of
    // its requests is Core 1 all but its reset-vector block, Core 2 not begun.
    ok = ok && (programBoth(address, v2, WriteMode::Full, Cut{95, Cut::notRun}).seconds > 0);
    ok = ok && step("Run cut at 50 % (Core 1 all but its reset-vector block, Core 2 not begun), then changed-only",
                    v2, WriteMode::ChangedOnly, 0.60);
    ok = ok && step("Full run (v2 over v2)", v2, WriteMode::Full, 0);
    // Harsher: each core cut half-way through its own pass, inside one of its large sectors.
    const Images v3{image(c28First, c28End, 4), image(m3First, m3End, 4)};
    ok = ok && (programBoth(address, v3, WriteMode::Full, Cut{47, 47}).seconds > 0);
    ok = ok && step("Each core cut at 50 % of its own pass, then changed-only", v3, WriteMode::ChangedOnly, 0.60);
    ok = ok && step("Full run (v3 over v3)", v3, WriteMode::Full, 0);
    sim.stop();
    if (!ok) {
        std::cerr << "kelvane-bench-changed: a run failed\n";
        return 1;
    }
    // The median of the full runs spread over the benchmark, so that one disturbed run moves nothing.
    std::vector<double> fulls;
    for (const Row& r : rows)
        if (r.goal == 0)
            fulls.push_back(r.outcome.seconds);
    std::sort(fulls.begin(), fulls.end());
    const double full = fulls[fulls.size() / 2];
    std::string table = "| Case | Time | Full run (median of " + std::to_string(fulls.size()) +
                        ") | Ratio | Goal | Sectors skipped/written/verified |\n|---|---|---|---|---|---|\n";
    char line[512];
    for (const Row& r : rows) {
        if (r.goal == 0)
            continue;
        const double ratio = r.outcome.seconds / full;
        std::snprintf(line, sizeof line, "| %s | %.2f s | %.2f s | %.3f× | ≤ %.2f× %s | %s |\n", r.what,
                      r.outcome.seconds, full, ratio, r.goal, ratio <= r.goal ? "met" : "missed",
                      countsText(r.outcome).c_str());
        table += line;
    }
    for (const Row& r : rows)
        if (r.goal == 0) {
            std::snprintf(line, sizeof line, "Reference: %s %.2f s\n", r.what, r.outcome.seconds);
            std::cout << line;
        }
    std::cout << table;
    if (!markdown.empty())
        std::ofstream(markdown) << table;
    return 0;
}
