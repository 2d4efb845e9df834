/*
 * Supplies the C28x flash geometry as constants to the shared FlashProcedure, which does the
 * erasing, writing and checking. Addresses here count 16-bit words, and ranges exclude their end.
 */
#include "programming/C28Loader.h"

#include "wire/WireContract.h"

const FlashLayout& C28Loader::layout()
{
    static const FlashLayout c28 = [] {
        FlashLayout l;
        l.bytesPerUnit = 2;
        l.ram = {0x8000, 0x14000};
        l.flash = {0x100000, 0x140000};
        // A flash pass is widened to this unit: data ending at word 0x100410 runs it to 0x100800.
        l.roundingUnit = 0x400;
        // 512 words of 2 bytes fill the 1024-byte block that FlashProcedure reads and checks; the
        // two must agree.
        l.blockUnits = 512;
        l.ramBuffer = wire::c28RamBufferWord;
        l.resetIsr = wire::c28ResetIsrWord;
        // The rest of sector 0x13A000: the block's other words lie in sector 0x13C000.
        l.resetVectorUnits = 16;
        l.sectors = {{0x100000, 0x102000}, {0x102000, 0x104000}, {0x104000, 0x106000}, {0x106000, 0x108000},
                     {0x108000, 0x110000}, {0x110000, 0x118000}, {0x118000, 0x120000}, {0x120000, 0x128000},
                     {0x128000, 0x130000}, {0x130000, 0x138000}, {0x138000, 0x13A000}, {0x13A000, 0x13C000},
                     {0x13C000, 0x13E000}, {0x13E000, 0x140000}};
        l.protectedRanges = {{0x9000, 0xC000}, {0x100000, 0x102000}, {0x13E000, 0x140000}};
        l.protectedBlockText = ") on begin chunk\n";
        l.logCrcMismatch = true;
        l.coreName = "Core 1";
        return l;
    }();
    return c28;
}

C28Loader::C28Loader(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image)
    : FlashProcedure(std::move(client), std::move(image), layout())
{
}
