/*
 * Works out which whole flash blocks an image touches, then has the core's loader report a CRC for
 * each of them and files mismatches and missing answers separately. flashRanges() does the address
 * arithmetic without contacting the device, and checkImage() starts from its result and fills in
 * the two lists.
 */
#include "programming/ImageCheck.h"

#include "wire/Crc16.h"

#include <algorithm>

std::vector<RangeCheck> flashRanges(const MemoryData& image, const FlashLayout& layout)
{
    const uint32_t unit = layout.bytesPerUnit;
    const uint32_t block = layout.blockUnits;
    std::vector<RangeCheck> ranges;
    for (const auto& chunk : image.chunks()) {
        const uint64_t firstByte = chunk.first;
        const uint64_t endByte = firstByte + chunk.second.size();
        // The start rounds down and the end up, so a partly filled unit counts: with 2-byte units,
        // bytes 5 up to 9 become units 2 up to 5. The 64-bit sums keep a chunk at the top of the
        // address space from wrapping.
        uint64_t first = firstByte / unit;
        uint64_t end = (endByte + unit - 1) / unit;
        first = std::max<uint64_t>(first, layout.flash.first);
        end = std::min<uint64_t>(end, layout.flash.second);
        if (first >= end)
            continue;
        RangeCheck range;
        range.first = static_cast<uint32_t>(first / block * block);
        range.end = static_cast<uint32_t>((end + block - 1) / block * block);
        ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end(), [](const RangeCheck& a, const RangeCheck& b) { return a.first < b.first; });
    std::vector<RangeCheck> merged;
    for (const RangeCheck& range : ranges) {
        // Sorting by start lets each range be compared with the last merged one alone. Without the
        // merge, two chunks in one block would have it read and counted twice.
        if (!merged.empty() && range.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    // Protected blocks are never written by a run, so they are not compared either.
    for (const auto& shut : layout.protectedRanges) {
        // Each protected range leaves a range whole, trims it, splits it or removes it:
        // 0x200000..0x208000 less 0x200000..0x204000 leaves 0x204000..0x208000.
        std::vector<RangeCheck> open;
        for (const RangeCheck& range : merged) {
            if (shut.second <= range.first || shut.first >= range.end) {
                open.push_back(range);
                continue;
            }
            if (range.first < shut.first)
                open.push_back(RangeCheck{range.first, shut.first, 0, {}, {}});
            if (shut.second < range.end)
                open.push_back(RangeCheck{shut.second, range.end, 0, {}, {}});
        }
        merged = std::move(open);
    }
    // Counted after the cuts, so protected blocks are not in the total.
    for (RangeCheck& range : merged)
        range.blocks = (range.end - range.first) / block;
    return merged;
}

std::vector<RangeCheck> checkImage(LoaderClient& client, const MemoryData& image, const FlashLayout& layout)
{
    std::vector<RangeCheck> ranges = flashRanges(image, layout);
    const uint32_t bytes = layout.blockUnits * layout.bytesPerUnit;
    std::vector<uint8_t> buffer(bytes);
    for (RangeCheck& range : ranges) {
        for (uint32_t address = range.first; address < range.end; address += layout.blockUnits) {
            // The image is read by byte address, while the loader is asked in core units.
            image.read(address * layout.bytesPerUnit, bytes, buffer.data());
            const uint16_t expected = crc16(buffer.data(), static_cast<uint16_t>(bytes));
            // A contradiction is read again where answers may be an earlier read's.
            const uint16_t device = client.getCrcExpecting(address, bytes, expected);
            if (!client.lastCrcReceived())
                range.unanswered.push_back(address);
            else if (device != expected)
                range.differing.push_back(address);
        }
    }
    return ranges;
}
