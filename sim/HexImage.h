#pragma once
// Minimal Intel HEX reader for preloading old firmware into the simulated flash.

#include "sim/Bytes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

struct HexImage {
    std::vector<std::pair<uint32_t, Bytes>> records;  // full byte address, data
    uint32_t startAddress = 0;
    int identity = -1;                                // type-06 word, -1 when absent
};

// Throws std::runtime_error naming the file and line on any malformed record.
HexImage readHexFile(const std::string& path);

}  // namespace devsim
