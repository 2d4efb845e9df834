// Whole-image programming against the device simulator on loopback: what one core costs in
// exchanges and wall time, with and without the simulator's realistic flash timing.
#include "tests/support/DevSimProcess.h"

#include "images/MemoryData.h"
#include "link/AsioUdpDataChannel.h"
#include "link/C28DatagramChannel.h"
#include "link/PassDatagramChannel.h"
#include "loader/ConcertoLoaderClient.h"
#include "wire/WireContract.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const simAddress = "127.0.0.77";

std::string stateDir()
{
    char pattern[] = "/tmp/kelvane-bench-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    return pattern;
}

// An image filling [first, end) bytes, in the memory image's byte addressing.
std::shared_ptr<MemoryData> image(uint32_t firstByte, uint32_t endByte)
{
    auto data = std::make_shared<MemoryData>();
    std::vector<uint8_t> record(16);
    uint16_t upper = 0xFFFF;
    for (uint32_t a = firstByte; a < endByte; a += 16) {
        if ((a >> 16) != upper) {
            upper = static_cast<uint16_t>(a >> 16);
            data->linearAddress(upper);
        }
        for (int i = 0; i < 16; ++i)
            record[i] = static_cast<uint8_t>(a * 13 + i);
        data->data(16, static_cast<uint16_t>(a), record.data());
    }
    return data;
}

QStringList simArgs(bool realistic)
{
    QStringList args{"--bind", simAddress, "--state-dir", QString::fromStdString(stateDir()), "--start-in-loader"};
    if (realistic)
        args << "--timing" << "realistic";
    return args;
}

template <typename Procedure>
void programImage(benchmark::State& state, bool c28, std::shared_ptr<MemoryData> img, uint32_t blocks)
{
    loaderReceiveTimeoutMs = 5000;
    DevSimProcess sim;
    if (!sim.start(simArgs(state.range(0) != 0))) {
        state.SkipWithError("kelvane-devsim did not start");
        return;
    }
    auto udp = std::make_shared<AsioUdpDataChannel>(simAddress, wire::loaderPort);
    auto pass = std::make_shared<PassDatagramChannel>(udp);
    std::shared_ptr<DatagramChannel> path = pass;
    if (c28)
        path = std::make_shared<C28DatagramChannel>(pass);
    auto m3 = std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(pass);
    if (c28) {
        m3->resetC28Core();
        m3->startC28Core(0, true);
    }
    auto client = std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(path);
    for (auto _ : state) {
        auto procedure = std::make_shared<Procedure>(client, img);
        if (!procedure->program() || procedure->hasError())
            state.SkipWithError("programming failed");
    }
    state.counters["blocks/s"] = benchmark::Counter(double(blocks) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(blocks) * 1024 * state.iterations());
}

// Everything but the protected sectors: 0x204000..0x27C000.
void M3FullImage(benchmark::State& state)
{
    programImage<M3Loader>(state, false, image(0x204000, 0x27C000), (0x27C000 - 0x204000) / 1024);
}
BENCHMARK(M3FullImage)->Arg(0)->Arg(1)->ArgName("realistic")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Words 0x102000..0x13E000 through the relay; byte addresses are twice the word addresses.
void C28FullImage(benchmark::State& state)
{
    programImage<C28Loader>(state, true, image(2 * 0x102000, 2 * 0x13E000), (0x13E000 - 0x102000) / 512);
}
BENCHMARK(C28FullImage)->Arg(0)->Arg(1)->ArgName("realistic")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
