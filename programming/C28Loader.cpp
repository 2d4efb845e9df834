#include "programming/C28Loader.h"

#include "loader/WireContract.h"

const FlashLayout& C28Loader::layout()
{
    static const FlashLayout c28{
        2,
        {0x8000, 0x14000},
        {0x100000, 0x140000},
        0x400,
        512,
        wire::c28RamBufferWord,
        wire::c28ResetIsrWord,
        16,   // the rest of sector 0x13A000: the block's other words lie in sector 0x13C000
        {{0x100000, 0x102000}, {0x102000, 0x104000}, {0x104000, 0x106000}, {0x106000, 0x108000},
         {0x108000, 0x110000}, {0x110000, 0x118000}, {0x118000, 0x120000}, {0x120000, 0x128000},
         {0x128000, 0x130000}, {0x130000, 0x138000}, {0x138000, 0x13A000}, {0x13A000, 0x13C000},
         {0x13C000, 0x13E000}, {0x13E000, 0x140000}},
        {{0x9000, 0xC000}, {0x100000, 0x102000}, {0x13E000, 0x140000}},
        ") on begin chunk\n",
        true,
    };
    return c28;
}

C28Loader::C28Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image)
    : FlashProcedure(std::move(client), std::move(image), layout())
{
}

uint32_t c28SectorStart(uint32_t address)
{
    for (const auto& sector : C28Loader::layout().sectors)
        if (sector.first <= address && address < sector.second)
            return sector.first;
    return 0;
}
