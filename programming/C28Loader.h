#pragma once

#include "programming/FlashProcedure.h"

// Core 1 (C28x DSP): word-addressed flash 0x100000..0x13FFFF, reset vectors at word 0x13BFF0.
class C28Loader : public FlashProcedure {
public:
    C28Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image);

    static const FlashLayout& layout();
};

// Start of the flash sector holding the word address, 0 outside the flash.
