#include "images/MemoryData.h"

#include "log/LogStream.h"

#include <algorithm>

void MemoryData::data(uint8_t length, uint16_t address, const uint8_t* bytes)
{
    store(static_cast<uint32_t>(upperAddress_) << 16 | address, bytes, length);
}

void MemoryData::endOfFile() {}

void MemoryData::segmentAddress(uint16_t)
{
    logStream() << "segmentAddress is not implemented\n";
}

void MemoryData::segmentStart(uint32_t)
{
    logStream() << "segmentStart is not implemented\n";
}

void MemoryData::linearAddress(uint16_t upper)
{
    upperAddress_ = upper;
}

void MemoryData::linearStart(uint32_t start)
{
    startAddress_ = start;
}

void MemoryData::deviceInfo(const uint8_t* bytes, uint8_t length)
{
    const uint8_t deviceId = length > 0 ? bytes[0] : 0;
    const uint8_t moduleId = length > 1 ? bytes[1] : 0;
    identity_ = static_cast<uint16_t>(deviceId | moduleId << 8);
}

// Appends to the first chunk ending at the address; otherwise starts (or replaces) the chunk there.
// Neighbouring chunks are never joined and overlaps are kept: read() resolves them in address order.
void MemoryData::store(uint32_t address, const uint8_t* bytes, uint8_t length)
{
    for (auto& [start, chunk] : chunks_) {
        if (static_cast<uint64_t>(start) + chunk.size() == address) {
            chunk.insert(chunk.end(), bytes, bytes + length);
            return;
        }
    }
    chunks_[address].assign(bytes, bytes + length);
}

bool MemoryData::read(uint32_t address, uint32_t length, uint8_t* out) const
{
    // Chunk by chunk rather than byte by byte. Chunks come in ascending start order, so the
    // bytes earlier chunks already supplied are exactly [start, highest earlier end): the
    // lowest chunk covering a byte still wins where chunks overlap.
    std::fill(out, out + length, uint8_t{0xFF});
    const uint64_t end = static_cast<uint64_t>(address) + length;
    uint64_t supplied = address;
    for (const auto& [start, chunk] : chunks_) {
        if (start >= end)
            break;
        const uint64_t from = std::max<uint64_t>(start, supplied);
        const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(start) + chunk.size(), end);
        if (from < to) {
            std::copy(chunk.begin() + static_cast<ptrdiff_t>(from - start),
                      chunk.begin() + static_cast<ptrdiff_t>(to - start), out + (from - address));
            supplied = to;
        }
    }
    return true;
}
