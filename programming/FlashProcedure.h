#pragma once
// Erase, write, verify and reset-vector-last programming of one core's image through its
// loader. The C28 and M3 procedures are this one with their own memory map.

#include "images/MemoryData.h"
#include "loader/LoaderClient.h"
#include "programming/WriteMode.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Addresses and sizes are in the core's address units: 16-bit words on the C28, bytes on the M3.
struct FlashLayout {
    using Range = std::pair<uint32_t, uint32_t>;   // start inclusive, end exclusive

    uint32_t bytesPerUnit = 1;
    Range ram;
    Range flash;
    uint32_t roundingUnit = 0;     // image ends are rounded up to this
    uint32_t blockUnits = 0;       // always 1024 bytes
    uint32_t ramBuffer = 0;        // where the loader takes flash data from
    uint32_t resetIsr = 0;         // first unit of the reset-vector block
    uint32_t resetVectorUnits = 0; // the units a boot loader jumps through; programmed very last
    std::vector<Range> sectors;
    std::vector<Range> protectedRanges;
    const char* protectedBlockText = "";   // ends the log line about a skipped protected block
    bool logCrcMismatch = false;           // log each CRC mismatch before the retry
    const char* coreName = "";             // as the operator knows the core: "Core 1", "Core 2"
};

// What program() achieved: done, or not, with the first cause of the failure in an operator's
// words (empty where nothing told why).
struct FlashResult {
    bool done = false;
    std::string cause;

    explicit operator bool() const { return done; }
};

class FlashProcedure {
public:
    FlashProcedure(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image,
                   const FlashLayout& layout);
    virtual ~FlashProcedure() = default;

    void setWriteProtection(bool enabled) { protectionDisabled = !enabled; }
    // Set from any thread: no further piece is programmed and program() returns false, with
    // the reset vector still erased. The flag must outlive the procedure's run.
    void setCancelRequest(const std::atomic<bool>* request) { cancelRequest = request; }
    void setWriteMode(WriteMode mode) { writeMode = mode; }
    FlashResult program();
    // What the flash pass of program() did so far, per sector.
    SectorCounts sectorCounts() const;
    // The counts as the log and the CLI's summary give them, a line each (no line end).
    static std::vector<std::string> countLines(const std::string& core, const SectorCounts& counts);
    bool hasError() { return client->hasError(); }
    // After program(): the image's reset vector is in flash and verified (written or found there).
    bool resetVectorVerified() const;

    uint32_t sectorStart(uint32_t address) const;

    struct Bounds {
        bool any = false;
        uint32_t first = 0;   // lowest unit with data
        uint32_t end = 0;     // one past the highest unit with data
    };
    // Where an image has data, in the layout's units: each chunk clipped to the flash and RAM
    // ranges, so data running up to the very top of a range count; the rest is outside.
    struct Extent {
        Bounds flash;
        Bounds ram;
        std::vector<FlashLayout::Range> outside;
    };
    static Extent imageExtent(const MemoryData& image, const FlashLayout& layout);
    // Image bytes in the protected flash ranges: a run with protection on leaves them unwritten.
    static uint64_t protectedBytes(const MemoryData& image, const FlashLayout& layout);
    // Whether the image gives any byte of the reset vector; without one the core does not start
    // on its own at power-up.
    static bool hasResetVector(const MemoryData& image, const FlashLayout& layout);
    // The sectors a run of the image erases, which a changed-only run compares first (protected
    // ones left out), in address order; none for an image without flash data.
    static std::vector<FlashLayout::Range> comparedSectors(const MemoryData& image, const FlashLayout& layout);

protected:
    bool ensureErased(uint32_t sector);
    // Writes and verifies units from address on. The first heldBackUnits are programmed only
    // after the rest has been verified.
    bool writeBlock(uint32_t address, uint32_t units, uint32_t heldBackUnits = 0);

private:
    bool programImage();
    // Keeps the failure's first cause: the loader's, when it met one first.
    void noteCause(const std::string& text);
    bool sectorReadsErased(uint32_t sector);
    // Writes the bytes into the loader's RAM buffer, from which the pieces are programmed.
    bool loadRamBuffer(const uint8_t* bytes, uint32_t length);
    bool flashPass(uint32_t flashStart, uint32_t flashEnd);
    // The unprotected sectors a full pass over [flashStart, flashEnd) erases, in address order.
    std::vector<uint32_t> passSectors(uint32_t flashStart, uint32_t flashEnd) const;
    static std::vector<FlashLayout::Range> passSectorRanges(const FlashLayout& layout, uint32_t flashStart,
                                                            uint32_t flashEnd, bool protection);
    // The units a flash pass covers: the image's flash data rounded out to whole rounding units.
    static std::optional<FlashLayout::Range> flashPassRange(const Bounds& flash, const FlashLayout& layout);
    // The sectors among passSectors whose flash differs from what a full pass would leave there;
    // false when stopped on request.
    bool findDifferingSectors(uint32_t flashStart, uint32_t flashEnd, std::set<uint32_t>& differing);
    // What a full pass leaves in the block at address: the image inside the pass's range and the
    // reset-vector block, erased flash elsewhere.
    void expectedBlock(uint32_t address, uint32_t flashStart, uint32_t flashEnd, uint8_t* bytes) const;
    bool blockHolds(uint32_t address, const uint8_t* expected);
    bool sectorWritten(uint32_t sector) const { return writeMode == WriteMode::Full || sectorsToWrite.count(sector); }
    bool resetSector(uint32_t sector) const;
    uint32_t sectorEnd(uint32_t sector) const;   // of a sector start; the start itself if none
    void logSectorCounts() const;
    bool ramPass(uint32_t ramStart, uint32_t ramEnd);
    bool writeLoopBlock(uint32_t address);
    bool programPieces(uint32_t address, const uint8_t* block, uint32_t firstPiece, uint32_t endPiece);
    bool verify(uint32_t address, const uint8_t* bytes, uint32_t length);
    bool verifyOrRepair(uint32_t address, const uint8_t* block, uint32_t bytes, uint32_t firstPiece, uint32_t endPiece);
    bool isProtected(uint32_t address) const;
    bool cancelRequested() const { return cancelRequest && cancelRequest->load(); }
    bool abandon(uint32_t address);
    bool resetSectorErased();
    uint32_t resetBlockEnd() const { return layout.resetIsr + layout.blockUnits; }

    std::shared_ptr<LoaderClient> client;
    std::shared_ptr<MemoryData> image;
    bool protectionDisabled = false;
    const std::atomic<bool>* cancelRequest = nullptr;
    std::map<uint32_t, bool> erasedSectors;
    std::set<uint32_t> eraseSent;         // sectors of this pass an erase went to
    std::set<uint32_t> programmed;        // sectors a piece was programmed into
    bool compared = false;                // changed-only: every sector compared
    const FlashLayout& layout;
    WriteMode writeMode = WriteMode::Full;
    std::vector<uint32_t> sectorsOfPass;   // set by the flash pass
    std::set<uint32_t> sectorsToWrite;     // changed-only: those that differ, with the reset-vector sectors
    uint32_t passEnd = 0;
    uint32_t verifiedBelow = 0;            // every written block below this address verified
    bool passComplete = false;
    std::string cause;
};
