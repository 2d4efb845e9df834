#pragma once
// Whether a core's flash holds an image, told by the loader's CRC of every 1 KiB block the image
// touches, compared with the CRC of the image's own bytes there (gaps read as erased, as written).

#include "images/MemoryData.h"
#include "loader/LoaderClient.h"
#include "programming/FlashProcedure.h"

#include <cstdint>
#include <vector>

struct RangeCheck {
    uint32_t first = 0;                 // core units, block-aligned
    uint32_t end = 0;
    uint32_t blocks = 0;
    std::vector<uint32_t> differing;    // blocks whose CRC differs
    std::vector<uint32_t> unanswered;   // blocks whose CRC never came

    bool holds() const { return differing.empty() && unanswered.empty(); }
};

// The image's flash data as ranges of whole blocks, lowest first (touching ranges merged), less
// the protected ranges, which a run never writes.
std::vector<RangeCheck> flashRanges(const MemoryData& image, const FlashLayout& layout);
// Reads each block's CRC through the core's loader; the ranges of flashRanges() with their results.
std::vector<RangeCheck> checkImage(LoaderClient& client, const MemoryData& image, const FlashLayout& layout);
