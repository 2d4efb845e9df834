#include "images/MemoryData.h"

#include "log/LogStream.h"

#include <algorithm>
#include <iterator>
#include <string>

RecordRefusal MemoryData::data(uint8_t length, uint16_t address, const uint8_t* bytes)
{
    // An empty record carries no data: it neither starts nor changes a chunk, so an image of
    // empty records has nothing to write.
    if (length == 0)
        return std::nullopt;
    if (RecordRefusal refusal = store(static_cast<uint32_t>(upperAddress_) << 16 | address, bytes, length))
        return refusal;
    if (memoryBytes_ > memoryLimit_)
        return "The image takes more than " + std::to_string(memoryLimit_ / 1024) +
               " KiB of memory, all that the catalogue's bound leaves for it";
    return std::nullopt;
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
    hasStartAddress_ = true;
}

void MemoryData::deviceInfo(const uint8_t* bytes, uint8_t length)
{
    const uint8_t deviceId = length > 0 ? bytes[0] : 0;
    const uint8_t moduleId = length > 1 ? bytes[1] : 0;
    identity_ = static_cast<uint16_t>(deviceId | moduleId << 8);
}

namespace {

uint64_t endOf(const MemoryData::ChunkMap::value_type& chunk)
{
    return static_cast<uint64_t>(chunk.first) + chunk.second.size();
}

// A map node (three links and a colour beside the key and the vector) and the allocator's
// headers of the node and of the bytes; measured on glibc: about 100 bytes per chunk of one byte.
constexpr uint64_t chunkOverheadBytes = sizeof(MemoryData::ChunkMap::value_type) + 64;

}  // namespace

// Linker output gives ascending records without gaps inside a section: each one either extends
// the chunk just below it or starts a chunk, found in O(log chunks). Only a record that meets
// bytes already held takes the slower way.
RecordRefusal MemoryData::store(uint32_t address, const uint8_t* bytes, uint8_t length)
{
    const uint64_t end = static_cast<uint64_t>(address) + length;
    const auto above = chunks_.upper_bound(address);
    const auto below = above == chunks_.begin() ? chunks_.end() : std::prev(above);
    const uint64_t belowEnd = below == chunks_.end() ? 0 : endOf(*below);
    const auto endingThere = below != chunks_.end() && belowEnd == address ? below : chunks_.end();
    if (below != chunks_.end() && belowEnd > address)
        return storeOverlapping(address, bytes, length, below, endingThere);
    if (above != chunks_.end() && above->first < end)
        return storeOverlapping(address, bytes, length, above, endingThere);
    if (endingThere != chunks_.end())
        append(endingThere->second, bytes, bytes + length);
    else
        startChunk(above, address, bytes, bytes + length);
    return std::nullopt;
}

void MemoryData::append(std::vector<uint8_t>& chunk, const uint8_t* from, const uint8_t* to)
{
    const size_t before = chunk.capacity();
    chunk.insert(chunk.end(), from, to);
    memoryBytes_ += chunk.capacity() - before;
}

MemoryData::ChunkMap::iterator MemoryData::startChunk(ChunkMap::iterator hint, uint32_t address, const uint8_t* from,
                                                     const uint8_t* to)
{
    const auto chunk = chunks_.emplace_hint(hint, address, std::vector<uint8_t>(from, to));
    memoryBytes_ += chunkOverheadBytes + chunk->second.capacity();
    return chunk;
}

// `first` is the lowest chunk that overlaps the record; `endingThere` the chunk that ends where
// the record starts, if any. Nothing changes when the record is refused.
RecordRefusal MemoryData::storeOverlapping(uint32_t address, const uint8_t* bytes, uint8_t length,
                                           ChunkMap::iterator first, ChunkMap::iterator endingThere)
{
    const uint64_t end = static_cast<uint64_t>(address) + length;
    uint64_t firstDiffering = end;
    uint64_t lastDiffering = 0;
    for (auto it = first; it != chunks_.end() && it->first < end; ++it) {
        const uint64_t from = std::max<uint64_t>(it->first, address);
        const uint64_t to = std::min(endOf(*it), end);
        for (uint64_t at = from; at < to; ++at) {
            if (it->second[at - it->first] != bytes[at - address]) {
                firstDiffering = std::min(firstDiffering, at);
                lastDiffering = at;
            }
        }
    }
    if (firstDiffering < end)
        return "Bytes " + toHex(static_cast<uint32_t>(firstDiffering), 8) + " to " +
               toHex(static_cast<uint32_t>(lastDiffering), 8) + " are given twice with different values";

    // The record's bytes that no chunk holds yet fill the gaps between the chunks it meets; a
    // gap that starts where a chunk ends extends that chunk.
    auto previous = endingThere;
    auto next = first;
    uint64_t at = address;
    while (at < end) {
        if (next != chunks_.end() && next->first <= at) {
            at = std::max(at, endOf(*next));
            previous = next++;
            continue;
        }
        const uint64_t gapEnd = next == chunks_.end() ? end : std::min<uint64_t>(next->first, end);
        const uint8_t* from = bytes + (at - address);
        const uint8_t* to = bytes + (gapEnd - address);
        if (previous != chunks_.end() && endOf(*previous) == at)
            append(previous->second, from, to);
        else
            previous = startChunk(next, static_cast<uint32_t>(at), from, to);
        at = gapEnd;
    }
    return std::nullopt;
}

bool MemoryData::read(uint32_t address, uint32_t length, uint8_t* out) const
{
    // Chunk by chunk rather than byte by byte; chunks do not overlap, so only the chunk just
    // below the address can reach into the range from below.
    std::fill(out, out + length, uint8_t{0xFF});
    const uint64_t end = static_cast<uint64_t>(address) + length;
    auto it = chunks_.upper_bound(address);
    if (it != chunks_.begin())
        --it;
    for (; it != chunks_.end() && it->first < end; ++it) {
        const uint64_t start = it->first;
        const uint64_t from = std::max<uint64_t>(start, address);
        const uint64_t to = std::min(endOf(*it), end);
        if (from < to)
            std::copy(it->second.begin() + static_cast<ptrdiff_t>(from - start),
                      it->second.begin() + static_cast<ptrdiff_t>(to - start), out + (from - address));
    }
    return true;
}
