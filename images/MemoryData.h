#pragma once

#include "images/HexParserReceiver.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

// Sparse image of one HEX file: byte runs keyed by their byte address.
class MemoryData : public HexParserReceiver {
public:
    using ChunkMap = std::map<uint32_t, std::vector<uint8_t>>;

    MemoryData() = default;

    void data(uint8_t length, uint16_t address, const uint8_t* bytes) override;
    void endOfFile() override;
    void segmentAddress(uint16_t segment) override;
    void segmentStart(uint32_t start) override;
    void linearAddress(uint16_t upper) override;
    void linearStart(uint32_t start) override;
    void deviceInfo(const uint8_t* bytes, uint8_t length) override;

    // Bytes no chunk covers read as 0xFF (erased flash). Always true.
    bool read(uint32_t address, uint32_t length, uint8_t* out) const;
    const ChunkMap& chunks() const { return chunks_; }
    uint32_t startAddress() const { return startAddress_; }
    uint16_t identity() const { return identity_; }

private:
    void store(uint32_t address, const uint8_t* bytes, uint8_t length);
    void noteExtent(ChunkMap::const_iterator chunk);

    uint16_t upperAddress_ = 0;
    uint32_t startAddress_ = 0;
    uint16_t identity_ = 0xFFFF;
    ChunkMap chunks_;
    // (end, start) of every chunk: the lowest-starting chunk that ends at an address, in O(log n).
    std::set<std::pair<uint64_t, uint32_t>> ends_;
    // Once any two chunks overlap, a byte may come from a chunk that starts up to the longest
    // chunk's size below it; until then only the chunk just below an address can cover it.
    bool overlapping_ = false;
    uint64_t longest_ = 0;
};
