#pragma once
// Writes Intel HEX text: type-06 identity first, type-04 records at every 64 KiB
// boundary, 32-byte data records, type-05 start address, end-of-file record.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fwgen {

struct HexContent {
    int identity = -1;                                // devId | modId << 8, -1 for none
    uint32_t startAddress = 0;                        // 0: no type-05 record
    std::map<uint32_t, std::vector<uint8_t>> sections;  // byte address -> bytes
};

std::string hexText(const HexContent& content);

}  // namespace fwgen
