#include "images/MemoryData.h"

#include "log/LogStream.h"

#include <algorithm>
#include <iterator>

void MemoryData::data(uint8_t length, uint16_t address, const uint8_t* bytes)
{
    // An empty record carries no data: it neither starts nor replaces a chunk, so an image of
    // empty records has nothing to write.
    if (length == 0)
        return;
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

// Appends to the lowest-starting chunk that ends at the address; otherwise starts (or replaces)
// the chunk there. Neighbouring chunks are never joined and overlaps are kept: read() resolves
// them in address order.
void MemoryData::store(uint32_t address, const uint8_t* bytes, uint8_t length)
{
    const auto ending = ends_.lower_bound({address, 0});
    if (ending != ends_.end() && ending->first == address) {
        const uint32_t start = ending->second;
        const auto chunk = chunks_.find(start);
        chunk->second.insert(chunk->second.end(), bytes, bytes + length);
        ends_.erase(ending);
        ends_.emplace(static_cast<uint64_t>(start) + chunk->second.size(), start);
        noteExtent(chunk);
        return;
    }
    const auto [chunk, created] = chunks_.try_emplace(address);
    if (!created)
        ends_.erase({static_cast<uint64_t>(address) + chunk->second.size(), address});
    chunk->second.assign(bytes, bytes + length);
    ends_.emplace(static_cast<uint64_t>(address) + length, address);
    noteExtent(chunk);
}

// Chunks were disjoint before this one changed, so only its two neighbours can overlap it.
void MemoryData::noteExtent(ChunkMap::const_iterator chunk)
{
    longest_ = std::max<uint64_t>(longest_, chunk->second.size());
    if (overlapping_)
        return;
    const uint64_t end = static_cast<uint64_t>(chunk->first) + chunk->second.size();
    if (chunk != chunks_.begin()) {
        const auto before = std::prev(chunk);
        if (static_cast<uint64_t>(before->first) + before->second.size() > chunk->first)
            overlapping_ = true;
    }
    const auto after = std::next(chunk);
    if (after != chunks_.end() && end > after->first)
        overlapping_ = true;
}

bool MemoryData::read(uint32_t address, uint32_t length, uint8_t* out) const
{
    // Chunk by chunk rather than byte by byte. Chunks come in ascending start order, so the
    // bytes earlier chunks already supplied are exactly [start, highest earlier end): the
    // lowest chunk covering a byte still wins where chunks overlap.
    std::fill(out, out + length, uint8_t{0xFF});
    const uint64_t end = static_cast<uint64_t>(address) + length;
    uint64_t supplied = address;
    // No chunk starting before `first` reaches the address.
    auto first = chunks_.upper_bound(address);
    if (!overlapping_) {
        if (first != chunks_.begin())
            --first;
    } else {
        first = chunks_.lower_bound(static_cast<uint32_t>(address > longest_ ? address - longest_ : 0));
    }
    for (auto it = first; it != chunks_.end() && it->first < end; ++it) {
        const uint64_t start = it->first;
        const std::vector<uint8_t>& chunk = it->second;
        const uint64_t from = std::max<uint64_t>(start, supplied);
        const uint64_t to = std::min<uint64_t>(start + chunk.size(), end);
        if (from < to) {
            std::copy(chunk.begin() + static_cast<ptrdiff_t>(from - start),
                      chunk.begin() + static_cast<ptrdiff_t>(to - start), out + (from - address));
            supplied = to;
        }
    }
    return true;
}
