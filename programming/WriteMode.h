#pragma once
// How a core's flash pass treats what the device already holds, and what it did per sector.

enum class WriteMode {
    Full,          // erase and write every sector of the image
    ChangedOnly,   // compare each sector on the device first; erase and write only those that differ
};

// Flash sectors of one core's pass (protected sectors are never counted): skipped because the
// device already held them, erased and written, and of those, verified block by block.
struct SectorCounts {
    int skipped = 0;
    int written = 0;
    int verified = 0;
};
