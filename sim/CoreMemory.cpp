/*
 * Models a core's flash and RAM as byte arrays addressed in the core's own units, with one flag
 * per flash byte that tells whether it was programmed since its last erase. The flags are sized in
 * open(), so that must run before flash is used. The address checks are separate from the
 * operations: erasing, programming and at() do not repeat them.
 */
#include "sim/CoreMemory.h"

#include <algorithm>
#include <cstring>

namespace devsim {

CoreMemory::CoreMemory(const CoreLayout& layout) : layout_(layout), ram_(layout.ramBytes(), 0) {}

bool CoreMemory::open(const std::string& stateDir)
{
    const bool created = flash_.open(stateDir + "/" + layout_.name + "-flash.bin", layout_.flashBytes());
    // The flags are not stored anywhere, so they are rebuilt from the contents.
    programmed_.assign(flash_.size(), false);
    for (size_t i = 0; i < flash_.size(); ++i)
        programmed_[i] = flash_.data()[i] != 0xFF;
    return created;
}

bool CoreMemory::programmedSinceErase(uint32_t address, uint32_t byteCount) const
{
    const size_t first = size_t(at(address) - flash_.data());
    for (size_t i = first; i < first + byteCount && i < programmed_.size(); ++i)
        if (programmed_[i])
            return true;
    return false;
}

bool CoreMemory::contains(const AddressRange& range, uint32_t address, uint32_t byteCount) const
{
    // Rounds up to whole units: 3 bytes take 2 units where a unit is 2 bytes. The 64-bit sum keeps
    // an address near the top from wrapping round into the range.
    const uint64_t units = (uint64_t(byteCount) + layout_.unitBytes - 1) / layout_.unitBytes;
    return address >= range.start && uint64_t(address) + units <= range.end;
}

bool CoreMemory::inFlash(uint32_t address, uint32_t byteCount) const
{
    return contains(layout_.flash, address, byteCount);
}

bool CoreMemory::inRam(uint32_t address, uint32_t byteCount) const
{
    return contains(layout_.ram, address, byteCount);
}

bool CoreMemory::touchesProtected(uint32_t address, uint32_t byteCount) const
{
    // An empty access counts as one unit, so its address is still checked. The end is exclusive: a
    // block that stops right at the start of a protected range does not touch it.
    const uint64_t end = address + std::max<uint64_t>(1, (uint64_t(byteCount) + layout_.unitBytes - 1) / layout_.unitBytes);
    for (const AddressRange& range : layout_.protectedRanges)
        if (address < range.end && end > range.start)
            return true;
    return false;
}

std::optional<size_t> CoreMemory::sectorOf(uint32_t address) const
{
    for (size_t i = 0; i < layout_.sectors.size(); ++i)
        if (address >= layout_.sectors[i].start && address < layout_.sectors[i].end)
            return i;
    return std::nullopt;
}

void CoreMemory::eraseSector(size_t index)
{
    // An index outside the sector list throws std::out_of_range before anything is erased.
    const AddressRange& sector = layout_.sectors.at(index);
    const size_t bytes = (sector.end - sector.start) * layout_.unitBytes;
    const size_t first = size_t(at(sector.start) - flash_.data());
    std::memset(at(sector.start), 0xFF, bytes);
    std::fill(programmed_.begin() + long(first), programmed_.begin() + long(first + bytes), false);
}

void CoreMemory::eraseAll()
{
    std::memset(flash_.data(), 0xFF, flash_.size());
    programmed_.assign(flash_.size(), false);
}

std::optional<uint32_t> CoreMemory::program(uint32_t address, const uint8_t* bytes, uint32_t byteCount)
{
    uint8_t* cells = at(address);
    const size_t first = size_t(cells - flash_.data());
    // Every byte is marked, even one programmed with 0xFF, so programmedSinceErase() has to be
    // asked before this call.
    for (size_t i = first; i < first + byteCount && i < programmed_.size(); ++i)
        programmed_[i] = true;
    std::optional<uint32_t> failed;
    for (uint32_t i = 0; i < byteCount; ++i) {
        // A cell of 0x0F programmed with 0x3C becomes 0x0C and counts as failed. The loop still
        // goes on, so the bytes after a failure are programmed too.
        const uint8_t result = cells[i] & bytes[i];
        cells[i] = result;
        // Byte offset 5 lies in unit 2 where a unit is 2 bytes, so address + 2 is reported.
        if (result != bytes[i] && !failed)
            failed = address + i / layout_.unitBytes;
    }
    return failed;
}

void CoreMemory::preload(uint32_t address, const uint8_t* bytes, uint32_t byteCount)
{
    std::memcpy(at(address), bytes, byteCount);
    const size_t first = size_t(at(address) - flash_.data());
    // The same rule as in open(): a byte stored as 0xFF counts as erased.
    for (size_t i = 0; i < byteCount && first + i < programmed_.size(); ++i)
        programmed_[first + i] = bytes[i] != 0xFF;
}

uint8_t* CoreMemory::at(uint32_t address)
{
    if (address >= layout_.ram.start && address < layout_.ram.end)
        return ram_.data() + size_t(address - layout_.ram.start) * layout_.unitBytes;
    return flash_.data() + size_t(address - layout_.flash.start) * layout_.unitBytes;
}

const uint8_t* CoreMemory::at(uint32_t address) const
{
    // The cast only reuses the other overload, which changes nothing itself; the result is const
    // again.
    return const_cast<CoreMemory*>(this)->at(address);
}

bool CoreMemory::resetVectorProgrammed() const
{
    const uint8_t* vector = at(layout_.resetIsr);
    // One byte other than 0xFF is enough; a fully erased block means there is nothing to boot.
    return std::any_of(vector, vector + layout_.resetVectorBytes, [](uint8_t b) { return b != 0xFF; });
}

}  // namespace devsim
