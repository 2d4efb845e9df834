#pragma once
// How a core's flash pass treats what the device already holds, and what it did per sector.

#include <cstdint>
#include <vector>

enum class WriteMode {
    Full,          // erase and write every sector of the image
    ChangedOnly,   // compare each sector on the device first; erase and write only those that differ
};

// Flash sectors of one core's pass (protected sectors are never counted), as far as the pass got:
// skipped because the device already held them, written (a piece was programmed), verified
// (written and checked to the end), and those an erase went to that are not verified: erased,
// partly written, or in whatever state a failed erase left them.
struct SectorCounts {
    int skipped = 0;
    int written = 0;
    int verified = 0;
    std::vector<uint32_t> leftErased;
};
