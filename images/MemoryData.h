#pragma once

#include "images/HexParserReceiver.h"

#include <cstdint>
#include <map>
#include <vector>

// Sparse image of one HEX file: byte runs keyed by their byte address. Chunks never overlap, so
// every byte is held once: a record may give bytes again only with the values they already have
// (joined files repeat records); other values refuse the record.
class MemoryData : public HexParserReceiver {
public:
    using ChunkMap = std::map<uint32_t, std::vector<uint8_t>>;

    MemoryData() = default;

    RecordRefusal data(uint8_t length, uint16_t address, const uint8_t* bytes) override;
    void endOfFile() override;
    void segmentAddress(uint16_t segment) override;
    void segmentStart(uint32_t start) override;
    void linearAddress(uint16_t upper) override;
    void linearStart(uint32_t start) override;
    void deviceInfo(const uint8_t* bytes, uint8_t length) override;

    // Bytes no chunk covers read as 0xFF (erased flash). Always true.
    bool read(uint32_t address, uint32_t length, uint8_t* out) const;
    const ChunkMap& chunks() const { return chunks_; }
    // 0 without a start record; hasStartAddress() tells that apart from a record that gives 0.
    uint32_t startAddress() const { return startAddress_; }
    bool hasStartAddress() const { return hasStartAddress_; }
    uint16_t identity() const { return identity_; }

    // The heap memory the chunks take, their bookkeeping included: a chunk per record costs far
    // more than its bytes.
    uint64_t memoryBytes() const { return memoryBytes_; }
    // A record that would take the image past this many bytes is refused, so that a file of
    // scattered records fails before it exhausts the memory.
    void setMemoryLimit(uint64_t bytes) { memoryLimit_ = bytes; }

private:
    RecordRefusal store(uint32_t address, const uint8_t* bytes, uint8_t length);
    RecordRefusal storeOverlapping(uint32_t address, const uint8_t* bytes, uint8_t length, ChunkMap::iterator first,
                                   ChunkMap::iterator endingThere);
    void append(std::vector<uint8_t>& chunk, const uint8_t* from, const uint8_t* to);
    ChunkMap::iterator startChunk(ChunkMap::iterator hint, uint32_t address, const uint8_t* from, const uint8_t* to);

    uint16_t upperAddress_ = 0;
    uint32_t startAddress_ = 0;
    bool hasStartAddress_ = false;
    uint16_t identity_ = 0xFFFF;
    ChunkMap chunks_;
    uint64_t memoryBytes_ = 0;
    uint64_t memoryLimit_ = UINT64_MAX;
};
