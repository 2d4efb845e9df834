// The Intel HEX reader and the memory image on arbitrary text. Beyond the sanitizers it checks
// that reading from a buffer and from a stream agree, and that the indexed image stores and reads
// what the plain rules (every chunk walked per record and per byte) give.
#include "images/HexParser.h"
#include "images/MemoryData.h"
#include "log/LogStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Keeps the data records in order so the plain rules can be replayed afterwards.
class Records : public HexParserReceiver {
public:
    void data(uint8_t length, uint16_t address, const uint8_t* bytes) override
    {
        if (length == 0)   // carries no data
            return;
        stored.push_back({static_cast<uint32_t>(upper) << 16 | address, std::vector<uint8_t>(bytes, bytes + length)});
    }
    void endOfFile() override {}
    void segmentAddress(uint16_t) override {}
    void segmentStart(uint32_t) override {}
    void linearAddress(uint16_t value) override { upper = value; }
    void linearStart(uint32_t) override {}
    void deviceInfo(const uint8_t*, uint8_t) override {}

    uint16_t upper = 0;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stored;
};

using Chunks = std::map<uint32_t, std::vector<uint8_t>>;

Chunks plainStore(const Records& records)
{
    Chunks chunks;
    for (const auto& [address, bytes] : records.stored) {
        bool appended = false;
        for (auto& [start, chunk] : chunks) {
            if (uint64_t(start) + chunk.size() == address) {
                chunk.insert(chunk.end(), bytes.begin(), bytes.end());
                appended = true;
                break;
            }
        }
        if (!appended)
            chunks[address] = bytes;
    }
    return chunks;
}

uint8_t plainByte(const Chunks& chunks, uint32_t address)
{
    for (const auto& [start, chunk] : chunks)
        if (start <= address && address < uint64_t(start) + chunk.size())
            return chunk[address - start];
    return 0xFF;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
};

}  // namespace

// The reader logs every refusal: the log stream is made once, in a scratch folder where its
// file is /dev/null, and standard error is muted; then the fuzzer's own folder is restored.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Discard discard;
    std::cerr.rdbuf(&discard);
    char previous[4096];
    char folder[] = "/tmp/kelvane-fuzz-XXXXXX";
    check(::getcwd(previous, sizeof previous) && ::mkdtemp(folder) && ::chdir(folder) == 0);
    check(::symlink("/dev/null", "log.txt") == 0);
    logStream() << "fuzzing\n";
    check(::unlink("log.txt") == 0 && ::chdir(previous) == 0 && ::rmdir(folder) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);

    auto fromBuffer = std::make_shared<MemoryData>();
    auto records = std::make_shared<Records>();
    HexParser bufferParser;
    bufferParser.addReceiver(fromBuffer);
    bufferParser.addReceiver(records);
    const bool bufferOk = bufferParser.parse(text, size);

    auto fromStream = std::make_shared<MemoryData>();
    HexParser streamParser;
    streamParser.addReceiver(fromStream);
    std::istringstream in(std::string(text, size));
    check(streamParser.parse(in) == bufferOk);
    check(fromStream->chunks() == fromBuffer->chunks());
    check(fromStream->startAddress() == fromBuffer->startAddress());
    check(fromStream->identity() == fromBuffer->identity());

    const Chunks expected = plainStore(*records);
    check(fromBuffer->chunks() == expected);
    if (expected.empty())
        return 0;
    // Every byte around each chunk, read in one piece and in pieces starting at each chunk.
    for (const auto& [start, chunk] : expected) {
        const uint32_t from = start >= 8 ? start - 8 : 0;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk.size() + 16, 0x100000000ull - from));
        std::vector<uint8_t> out(length);
        fromBuffer->read(from, length, out.data());
        for (uint32_t i = 0; i < length; ++i)
            check(out[i] == plainByte(expected, from + i));
    }
    return 0;
}
