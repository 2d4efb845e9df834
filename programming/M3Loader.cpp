#include "programming/M3Loader.h"

#include "loader/WireContract.h"

const FlashLayout& M3Loader::layout()
{
    static const FlashLayout m3{
        1,
        {0x20000000, 0x20018000},
        {0x200000, 0x280000},
        0x400,
        1024,
        wire::m3RamBuffer,
        wire::m3ResetIsr,
        32,   // initial stack pointer, reset handler and the first fault vectors
        {{0x200000, 0x204000}, {0x204000, 0x208000}, {0x208000, 0x20C000}, {0x20C000, 0x210000},
         {0x210000, 0x220000}, {0x220000, 0x230000}, {0x230000, 0x240000}, {0x240000, 0x250000},
         {0x250000, 0x260000}, {0x260000, 0x270000}, {0x270000, 0x274000}, {0x274000, 0x278000},
         {0x278000, 0x27C000}, {0x27C000, 0x280000}},
        {{0x20000000, 0x20004000}, {0x200000, 0x204000}, {0x27C000, 0x280000}},
        ") on write\n",
        false,
    };
    return m3;
}

M3Loader::M3Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image)
    : FlashProcedure(std::move(client), std::move(image), layout())
{
}

uint32_t m3SectorStart(uint32_t address)
{
    for (const auto& sector : M3Loader::layout().sectors)
        if (sector.first <= address && address < sector.second)
            return sector.first;
    return 0;
}
