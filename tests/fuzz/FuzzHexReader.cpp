// The Intel HEX reader and the memory image on arbitrary text. Beyond the sanitizers it checks
// that reading from a buffer and from a stream agree, and that the image stores and reads what the
// plain rule (one value per byte address, a record giving another value refused) gives.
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
    RecordRefusal data(uint8_t length, uint16_t address, const uint8_t* bytes) override
    {
        if (length != 0)   // an empty record carries no data
            stored.push_back({static_cast<uint32_t>(upper) << 16 | address, std::vector<uint8_t>(bytes, bytes + length)});
        return std::nullopt;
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

// The rule stated plainly: one value per byte address. Replays the records up to the first that
// gives a byte another value; false when there is one.
// Records may run past the top of the 32-bit space, as chunks may.
using Bytes = std::map<uint64_t, uint8_t>;

bool plainStore(const Records& records, Bytes& image)
{
    for (const auto& [address, bytes] : records.stored) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto held = image.find(uint64_t(address) + i);
            if (held != image.end() && held->second != bytes[i])
                return false;
        }
        for (size_t i = 0; i < bytes.size(); ++i)
            image[uint64_t(address) + i] = bytes[i];
    }
    return true;
}

uint8_t plainByte(const Bytes& image, uint64_t address)
{
    const auto held = image.find(address);
    return held == image.end() ? 0xFF : held->second;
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

    // The records first, so that they hold also a record the image refuses.
    auto records = std::make_shared<Records>();
    auto fromBuffer = std::make_shared<MemoryData>();
    HexParser bufferParser;
    bufferParser.addReceiver(records);
    bufferParser.addReceiver(fromBuffer);
    const bool bufferOk = bufferParser.parse(text, size);

    auto fromStream = std::make_shared<MemoryData>();
    HexParser streamParser;
    streamParser.addReceiver(fromStream);
    std::istringstream in(std::string(text, size));
    check(streamParser.parse(in) == bufferOk);
    check(fromStream->chunks() == fromBuffer->chunks());
    check(fromStream->startAddress() == fromBuffer->startAddress());
    check(fromStream->identity() == fromBuffer->identity());

    // A refused record changes nothing: the image holds exactly the bytes before it, once each.
    Bytes expected;
    if (!plainStore(*records, expected))
        check(!bufferOk);
    Bytes held;
    uint64_t previousEnd = 0;
    for (const auto& [start, chunk] : fromBuffer->chunks()) {
        check(!chunk.empty() && start >= previousEnd);
        previousEnd = start + uint64_t(chunk.size());
        for (size_t i = 0; i < chunk.size(); ++i)
            held[start + uint64_t(i)] = chunk[i];
    }
    check(held == expected);
    // Every byte around each chunk, read in one piece.
    for (const auto& [start, chunk] : fromBuffer->chunks()) {
        const uint32_t from = start >= 8 ? start - 8 : 0;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk.size() + 16, 0x100000000ull - from));
        std::vector<uint8_t> out(length);
        fromBuffer->read(from, length, out.data());
        for (uint32_t i = 0; i < length; ++i)
            check(out[i] == plainByte(expected, uint64_t(from) + i));
    }
    return 0;
}
