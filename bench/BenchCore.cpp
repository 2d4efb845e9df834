// Per-block costs of the host side: CRC of a block, HEX parsing, image block reads.
#include "images/HexParser.h"
#include "images/MemoryData.h"
#include "wire/Crc16.h"
#include "harness/HexText.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data)
{
    return hextest::record(type, address, data) + "\n";
}

// A linker-style image: `sections` runs of equal size spread over [base, base + bytes).
std::string hexText(uint32_t base, uint32_t bytes, int sections)
{
    std::string text;
    const uint32_t sectionBytes = bytes / sections;
    uint16_t upper = 0xFFFF;
    for (int s = 0; s < sections; ++s) {
        // Leave a 16-byte hole between sections so each stays a chunk of its own.
        const uint32_t start = base + s * sectionBytes;
        for (uint32_t a = start; a + 16 <= start + sectionBytes - (sections > 1 ? 16 : 0); a += 16) {
            if ((a >> 16) != upper) {
                upper = static_cast<uint16_t>(a >> 16);
                text += hexRecord(4, 0, {uint8_t(upper >> 8), uint8_t(upper)});
            }
            std::vector<uint8_t> data(16);
            for (int i = 0; i < 16; ++i)
                data[i] = static_cast<uint8_t>(a * 7 + i);
            text += hexRecord(0, static_cast<uint16_t>(a), data);
        }
    }
    text += hexRecord(1, 0, {});
    return text;
}

std::shared_ptr<MemoryData> parse(const std::string& text)
{
    auto image = std::make_shared<MemoryData>();
    HexParser parser;
    parser.addReceiver(image);
    std::istringstream in(text);
    if (!parser.parse(in))
        std::abort();
    return image;
}

void Crc16Block(benchmark::State& state)
{
    std::vector<uint8_t> block(1024);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(block.data(), static_cast<uint16_t>(block.size())));
    state.SetBytesProcessed(state.iterations() * block.size());
}
BENCHMARK(Crc16Block);

// A full M3 flash image (512 KiB) from text to MemoryData.
void HexParseFullImage(benchmark::State& state)
{
    const std::string text = hexText(0x200000, 0x80000, 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(HexParseFullImage)->Unit(benchmark::kMillisecond);

// The same image given twice (two copies of one file joined): every record of the second copy
// meets bytes already held and is compared, not stored; time per byte should stay that of one copy.
void HexParseJoinedCopies(benchmark::State& state)
{
    std::string text = hexText(0x200000, 0x80000, 4);
    text += text;
    for (auto _ : state)
        benchmark::DoNotOptimize(parse(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(HexParseJoinedCopies)->Unit(benchmark::kMillisecond);

// All 1024-byte blocks of a 512 KiB image, as the flash procedures read them; the argument is
// the number of chunks, which read() scans per byte.
void ImageBlockReads(benchmark::State& state)
{
    const auto image = parse(hexText(0x200000, 0x80000, static_cast<int>(state.range(0))));
    std::vector<uint8_t> block(1024);
    for (auto _ : state) {
        for (uint32_t a = 0x200000; a < 0x280000; a += 1024)
            image->read(a, 1024, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * 0x80000);
}
BENCHMARK(ImageBlockReads)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
