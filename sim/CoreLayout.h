#pragma once
// The memory map of one core as its loader sees it. Addresses are in the core's own
// units: bytes on the M3, 16-bit words on the C28 (unitBytes says which).

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct AddressRange {
    uint32_t start;
    uint32_t end;  // exclusive
};

struct CoreLayout {
    std::string name;            // "m3" or "c28", also the flash file's prefix
    uint32_t unitBytes;
    AddressRange flash;
    AddressRange ram;
    uint32_t ramBuffer;
    uint32_t resetIsr;
    uint32_t resetVectorBytes;   // how much of the RESETISR block decides whether the core boots
    std::vector<AddressRange> sectors;
    std::vector<AddressRange> protectedRanges;

    uint32_t flashBytes() const { return (flash.end - flash.start) * unitBytes; }
    uint32_t ramBytes() const { return (ram.end - ram.start) * unitBytes; }
};

const CoreLayout& m3Layout();
const CoreLayout& c28Layout();

}  // namespace devsim
