#pragma once

#include "programming/FlashProcedure.h"

// Core 2 (ARM Cortex-M3): byte-addressed flash 0x200000..0x27FFFF, reset vectors at 0x204000.
class M3Loader : public FlashProcedure {
public:
    M3Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image);

    static const FlashLayout& layout();
};

// Start of the flash sector holding the address, 0 outside the flash.
