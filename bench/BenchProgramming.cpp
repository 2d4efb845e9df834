// Whole-image programming against the device simulator on loopback: what one core costs in
// exchanges and wall time, with and without the simulator's realistic flash timing.
//   kelvane-bench-programming [--address 127.x.y.z] [benchmark options]
// Without --address the first loopback address whose loader port is free is used.
#include "harness/DevSimProcess.h"

#include "images/MemoryData.h"
#include "loader/ConcertoLoaderClient.h"
#include "loader/LoaderLink.h"
#include "wire/WireContract.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string simAddress;

bool loaderPortFree(const std::string& address)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    boost::system::error_code error;
    probe.open(boost::asio::ip::udp::v4(), error);
    if (!error)
        probe.bind({boost::asio::ip::make_address(address, error), wire::loaderPort}, error);
    return !error;
}

std::string freeLoopbackAddress()
{
    for (int host = 77; host < 250; ++host) {
        const std::string candidate = "127.0.100." + std::to_string(host);
        if (loaderPortFree(candidate))
            return candidate;
    }
    return {};
}

// Counts the requests that go out, so a run reports its exchanges.
class CountingChannel : public DatagramChannel {
public:
    explicit CountingChannel(std::shared_ptr<DatagramChannel> inner) : inner_(std::move(inner)) {}
    bool open() override { return inner_->open(); }
    bool close() override { return inner_->close(); }
    SendResult send(const void* data, int length) override
    {
        ++sent;
        return inner_->send(data, length);
    }
    int receive(void* buffer, int capacity, int timeoutMs) override
    {
        return inner_->receive(buffer, capacity, timeoutMs);
    }
    std::string name() override { return inner_->name(); }
    int discardPending() override { return inner_->discardPending(); }
    int receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal) override
    {
        return inner_->receiveQuietly(buffer, capacity, timeout, refusal);
    }

    long sent = 0;

private:
    std::shared_ptr<DatagramChannel> inner_;
};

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

// The flash time the simulator modelled, from the state it writes when it stops.
double modelledSeconds(const QString& stateDir)
{
    QFile file(stateDir + "/state.json");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return QJsonDocument::fromJson(file.readAll()).object()["timing"].toObject()["modelledMicros"].toDouble() / 1e6;
}

template <typename Procedure>
void programImage(benchmark::State& state, bool c28, std::shared_ptr<MemoryData> img, uint32_t blocks)
{
    const bool realistic = state.range(0) != 0;
    QTemporaryDir stateDir;
    DevSimProcess sim;
    // Port 80 would need root; nothing here speaks HTTP.
    QStringList args{"--bind", QString::fromStdString(simAddress), "--state-dir", stateDir.path(), "--start-in-loader",
                     "--http-port", "8080"};
    if (realistic)
        args << "--timing" << "realistic";
    if (!stateDir.isValid() || !sim.start(args)) {
        state.SkipWithError("kelvane-devsim did not start");
        return;
    }
    long exchanges = 0;
    {
        // The link and the recovering exchange the window and kelvane-cli use.
        const LoaderLink link(simAddress, ExchangePolicy::recovering());
        const auto m3 = link.client(Core::M3);
        if (c28) {
            m3->resetC28Core();
            m3->startC28Core(0, true);
        }
        auto counted = std::make_shared<CountingChannel>(link.path(c28 ? Core::C28 : Core::M3));
        auto client = std::make_shared<Brenlow::ConcertoLoader::ConcertoLoaderClient>(counted,
                                                                                       ExchangePolicy::recovering());
        for (auto _ : state) {
            auto procedure = std::make_shared<Procedure>(client, img);
            if (!procedure->program() || procedure->hasError())
                state.SkipWithError("programming failed");
        }
        exchanges = counted->sent;
    }
    sim.stop();
    const double iterations = double(state.iterations());
    state.counters["blocks/s"] = benchmark::Counter(double(blocks) * iterations, benchmark::Counter::kIsRate);
    state.counters["exchanges"] = double(exchanges) / iterations;
    state.counters["device_s"] = modelledSeconds(stateDir.path()) / iterations;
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

int main(int argc, char** argv)
{
    // Our own option first; the rest belongs to the benchmark library.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            simAddress = argv[++i];
        else if (std::strncmp(argv[i], "--address=", 10) == 0)
            simAddress = argv[i] + 10;
        else
            rest.push_back(argv[i]);
    }
    if (simAddress.empty())
        simAddress = freeLoopbackAddress();
    if (simAddress.empty() || !loaderPortFree(simAddress)) {
        std::cerr << "kelvane-bench-programming: no free loopback address for the simulator (--address)\n";
        return 2;
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
