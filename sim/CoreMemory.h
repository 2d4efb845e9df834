#pragma once
// Flash and RAM of one core with the semantics of real NOR flash: erase sets a whole
// sector to 0xFF, programming can only clear bits.

#include "sim/CoreLayout.h"
#include "sim/FlashFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

class CoreMemory {
public:
    explicit CoreMemory(const CoreLayout& layout);

    // Maps <dir>/<name>-flash.bin; returns whether it was created (erased).
    bool open(const std::string& stateDir);

    const CoreLayout& layout() const { return layout_; }

    bool inFlash(uint32_t address, uint32_t byteCount) const;
    bool inRam(uint32_t address, uint32_t byteCount) const;
    bool touchesProtected(uint32_t address, uint32_t byteCount) const;
    // Index into layout().sectors of the sector holding address.
    std::optional<size_t> sectorOf(uint32_t address) const;

    void eraseSector(size_t index);
    void eraseAll();
    // Whether any of the bytes was programmed since its sector's last erase (after a restart:
    // holds anything but 0xFF), which real flash allows only once.
    bool programmedSinceErase(uint32_t address, uint32_t byteCount) const;
    // ANDs the bytes into flash; returns the first address (in core units) whose bits could not be set.
    std::optional<uint32_t> program(uint32_t address, const uint8_t* bytes, uint32_t byteCount);
    // Raw store for preloading old firmware, bypassing the flash rules.
    void preload(uint32_t address, const uint8_t* bytes, uint32_t byteCount);

    // Pointer to the bytes at address in flash or RAM; the range must have been checked.
    uint8_t* at(uint32_t address);
    const uint8_t* at(uint32_t address) const;

    bool resetVectorProgrammed() const;

private:
    bool contains(const AddressRange& range, uint32_t address, uint32_t byteCount) const;

    const CoreLayout& layout_;
    FlashFile flash_;
    std::vector<uint8_t> ram_;
    std::vector<bool> programmed_;   // per flash byte
};

}  // namespace devsim
