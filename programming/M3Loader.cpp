/*
 * Supplies the M3 memory map and hands it to FlashProcedure, which does the programming. The map
 * is a function-local static built on first use, and it has to be static because FlashProcedure
 * keeps only a reference to it.
 */
#include "programming/M3Loader.h"

#include "wire/WireContract.h"

const FlashLayout& M3Loader::layout()
{
    static const FlashLayout m3 = [] {
        FlashLayout l;
        l.bytesPerUnit = 1;
        l.ram = {0x20000000, 0x20018000};
        l.flash = {0x200000, 0x280000};
        l.roundingUnit = 0x400;
        l.blockUnits = 1024;
        l.ramBuffer = wire::m3RamBuffer;
        l.resetIsr = wire::m3ResetIsr;
        // Initial stack pointer, reset handler and the first fault vectors.
        l.resetVectorUnits = 32;
        l.sectors = {{0x200000, 0x204000}, {0x204000, 0x208000}, {0x208000, 0x20C000}, {0x20C000, 0x210000},
                     {0x210000, 0x220000}, {0x220000, 0x230000}, {0x230000, 0x240000}, {0x240000, 0x250000},
                     {0x250000, 0x260000}, {0x260000, 0x270000}, {0x270000, 0x274000}, {0x274000, 0x278000},
                     {0x278000, 0x27C000}, {0x27C000, 0x280000}};
        // The first range lies in RAM, the first 16 KiB of it; the other two are the first and
        // last flash sectors. The reset vectors start right after the protected first sector.
        l.protectedRanges = {{0x20000000, 0x20004000}, {0x200000, 0x204000}, {0x27C000, 0x280000}};
        l.protectedBlockText = ") on write\n";
        l.logCrcMismatch = false;
        l.coreName = "Core 2";
        return l;
    }();
    return m3;
}

M3Loader::M3Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image)
    : FlashProcedure(std::move(client), std::move(image), layout())
{
}
