#include "programming/FlashProcedure.h"

#include "wire/Crc16.h"
#include "log/LogStream.h"
#include "programming/Progress.h"
#include "programming/RunBound.h"

#include <algorithm>

namespace {

constexpr uint32_t pieceBytes = 16;
constexpr uint32_t blockBytes = 1024;
constexpr int maxRetries = 4;
// Erases of one sector whose answer came but whose sector did not read erased.
constexpr int maxEraseConfirmations = 2;
// Loads of one block into the RAM buffer that did not read back as written.
constexpr int maxRamLoads = 2;
constexpr uint64_t flashProgressSpan = 95;

uint32_t roundDown(uint32_t value, uint32_t unit)
{
    return value / unit * unit;
}

}  // namespace

FlashProcedure::FlashProcedure(std::shared_ptr<LoaderClient> client, std::shared_ptr<MemoryData> image,
                               const FlashLayout& layout)
    : client(std::move(client)), image(std::move(image)), layout(layout)
{
}

uint32_t FlashProcedure::sectorStart(uint32_t address) const
{
    for (const auto& sector : layout.sectors)
        if (sector.first <= address && address < sector.second)
            return sector.first;
    return 0;
}

bool FlashProcedure::isProtected(uint32_t address) const
{
    if (protectionDisabled)
        return false;
    for (const auto& range : layout.protectedRanges)
        if (range.first <= address && address < range.second)
            return true;
    return false;
}

FlashProcedure::Extent FlashProcedure::imageExtent(const MemoryData& image, const FlashLayout& layout)
{
    Extent extent;
    auto include = [](Bounds& bounds, uint64_t first, uint64_t end, const FlashLayout::Range& range) {
        const uint64_t lo = std::max<uint64_t>(first, range.first);
        const uint64_t hi = std::min<uint64_t>(end, range.second);
        if (lo >= hi)
            return;
        bounds.first = bounds.any ? std::min<uint32_t>(bounds.first, lo) : static_cast<uint32_t>(lo);
        bounds.end = std::max<uint32_t>(bounds.end, static_cast<uint32_t>(hi));
        bounds.any = true;
    };
    auto includePoint = [](Bounds& bounds, uint64_t unit, const FlashLayout::Range& range) {
        if (unit < range.first || unit >= range.second)
            return;
        bounds.first = bounds.any ? std::min<uint32_t>(bounds.first, unit) : static_cast<uint32_t>(unit);
        bounds.end = std::max<uint32_t>(bounds.end, static_cast<uint32_t>(unit));
        bounds.any = true;
    };
    std::vector<FlashLayout::Range> known{layout.ram, layout.flash};
    std::sort(known.begin(), known.end());
    for (const auto& chunk : image.chunks()) {
        const uint64_t first = chunk.first / layout.bytesPerUnit;
        const uint64_t end = (uint64_t(chunk.first) + chunk.second.size()) / layout.bytesPerUnit;
        if (first >= end) {
            // Less than one unit (a lone C28 byte) still marks the unit it lies in.
            includePoint(extent.flash, first, layout.flash);
            includePoint(extent.ram, first, layout.ram);
            continue;
        }
        include(extent.flash, first, end, layout.flash);
        include(extent.ram, first, end, layout.ram);
        // The parts of [first, end) below, between and above the two ranges.
        uint64_t from = first;
        for (const auto& range : known) {
            if (from < range.first && from < end)
                extent.outside.emplace_back(static_cast<uint32_t>(from),
                                            static_cast<uint32_t>(std::min<uint64_t>(end, range.first)));
            from = std::max<uint64_t>(from, range.second);
        }
        if (from < end)
            extent.outside.emplace_back(static_cast<uint32_t>(from),
                                        static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu)));
    }
    return extent;
}

namespace {

// Image bytes in [first, end) of the core's units.
uint64_t bytesIn(const MemoryData& image, const FlashLayout& layout, uint64_t first, uint64_t end)
{
    const uint64_t firstByte = first * layout.bytesPerUnit, endByte = end * layout.bytesPerUnit;
    uint64_t bytes = 0;
    for (const auto& chunk : image.chunks()) {
        const uint64_t lo = std::max<uint64_t>(chunk.first, firstByte);
        const uint64_t hi = std::min<uint64_t>(uint64_t(chunk.first) + chunk.second.size(), endByte);
        if (lo < hi)
            bytes += hi - lo;
    }
    return bytes;
}

}  // namespace

uint64_t FlashProcedure::protectedBytes(const MemoryData& image, const FlashLayout& layout)
{
    uint64_t bytes = 0;
    for (const auto& range : layout.protectedRanges) {
        const uint64_t first = std::max(range.first, layout.flash.first);
        const uint64_t end = std::min(range.second, layout.flash.second);
        if (first < end)
            bytes += bytesIn(image, layout, first, end);
    }
    return bytes;
}

bool FlashProcedure::hasResetVector(const MemoryData& image, const FlashLayout& layout)
{
    return bytesIn(image, layout, layout.resetIsr, uint64_t(layout.resetIsr) + layout.resetVectorUnits) > 0;
}

FlashResult FlashProcedure::program()
{
    if (programImage())
        return {true, {}};
    noteCause({});
    return {false, cause};
}

void FlashProcedure::noteCause(const std::string& text)
{
    keepFirstCause(cause, *client, text);
}

bool FlashProcedure::programImage()
{
    // The sticky error (for example from the C28 restart) would withhold the reset vector at the
    // end of the run; failing before the first erase leaves the old firmware bootable.
    if (client->hasError()) {
        logStream() << "Nothing is erased: the loader reported an error or lost an answer before programming\n";
        noteCause("the loader reported an error or lost an answer before programming; nothing is erased");
        return false;
    }
    const Extent extent = imageExtent(*image, layout);
    for (const auto& range : extent.outside)
        logStream() << "Image data from " << toHex(range.first, 8) << " to " << toHex(range.second, 8)
                    << " lie outside flash and RAM and are not written\n";
    const Bounds& flash = extent.flash;
    const Bounds& ram = extent.ram;
    if (flash.any && !protectionDisabled) {
        if (const uint64_t skipped = protectedBytes(*image, layout))
            logStream() << skipped << " bytes of the image lie in protected ranges and are not written\n";
    }
    if (flash.any && !hasResetVector(*image, layout))
        logStream() << "The image gives no reset vector (" << toHex(layout.resetIsr, 8)
                    << "): the core will not start on its own at power-up\n";
    client->markProgress();
    const uint32_t unit = layout.roundingUnit;
    if (const std::optional<FlashLayout::Range> pass = flashPassRange(flash, layout)) {
        const bool passed = flashPass(pass->first, pass->second);
        logSectorCounts();
        return passed;
    }
    if (ram.any) {
        const uint32_t start = roundDown(ram.first, unit);
        const uint32_t end = std::min(roundDown(ram.end, unit) + unit, layout.ram.second);
        return ramPass(start, end);
    }
    logStream() << "Nothing to write: the image holds no data in flash or RAM\n";
    noteCause("Nothing to write: the image holds no data in flash or RAM");
    return false;
}

bool FlashProcedure::resetVectorVerified() const
{
    return passComplete && hasResetVector(*image, layout) && !isProtected(layout.resetIsr);
}

bool FlashProcedure::abandon(uint32_t address)
{
    logStream() << "\nProgramming stopped on request at " << toHex(address, 8) << ": the reset vector is not written\n";
    noteCause("programming stopped on request at " + toHex(address, 8) + "; the reset vector is not written");
    return false;
}

bool FlashProcedure::flashPass(uint32_t flashStart, uint32_t flashEnd)
{
    logStream() << "FLASH data from " << toHex(flashStart, 8) << " to " << toHex(flashEnd, 8) << "\n";
    sectorsOfPass = passSectors(flashStart, flashEnd);
    passEnd = flashEnd;
    if (writeMode == WriteMode::ChangedOnly) {
        // Checked before anything is erased: a device that holds the image keeps it untouched.
        if (!findDifferingSectors(flashStart, flashEnd, sectorsToWrite))
            return abandon(flashStart);
        compared = true;
        if (sectorsToWrite.empty()) {
            logStream() << layout.coreName << " already holds the image: " << sectorsOfPass.size()
                        << " sectors checked, nothing erased or written\n";
            passComplete = true;
            return true;
        }
        // The reset vector is invalidated first and written last, as in a full pass: its sectors
        // are erased and written whatever else differs.
        for (uint32_t sector : sectorsOfPass)
            if (resetSector(sector))
                sectorsToWrite.insert(sector);
    }
    if (!client->initFlash())
        return false;
    // Erasing the reset-vector sector first means no old vector points into half-written flash.
    logStream() << "Erase RESETISR\n";
    if (!ensureErased(sectorStart(layout.resetIsr)) || !resetSectorErased())
        return false;

    int retries = 0;
    uint32_t e = flashStart;
    RunBound bound(flashEnd - flashStart);
    while (e < flashEnd) {
        if (cancelRequested())
            return abandon(e);
        const uint32_t blockEnd = e + layout.blockUnits;
        if ((e >= layout.resetIsr && blockEnd <= resetBlockEnd()) || !sectorWritten(sectorStart(e))) {
            e = blockEnd;
            bound.passedOver(e > flashStart ? e - flashStart : 0);
            continue;
        }
        if (writeLoopBlock(e)) {
            e = blockEnd;
            verifiedBelow = e;
        } else {
            if (cancelRequested())
                return abandon(e);
            if (retries >= maxRetries) {
                noteCause("the block at " + toHex(e, 8) + " did not verify (CRC mismatch) after " +
                          std::to_string(maxRetries) + " retries");
                return false;
            }
            logStream() << "Write failed at " << toHex(e, 8) << " retry " << retries << "\n";
            e = sectorStart(e);
            verifiedBelow = std::min(verifiedBelow, e);
            erasedSectors.erase(e);
            ++retries;
        }
        // A retry can restart below flashStart; progress never goes negative, nor back.
        const uint64_t shown = bound.progressed(e > flashStart ? e - flashStart : 0);
        postProgress(static_cast<int>(shown * flashProgressSpan / (flashEnd - flashStart)));
        logStream() << ".";
        if (e < flashEnd && bound.passed()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound.bound()).count();
            logStream() << "\nERROR: The flash pass has taken longer than its bound of " << seconds
                        << " s (the image at the best rate measured): the link is too poor to finish. Giving up\n";
            noteCause("the flash pass took longer than its bound of " + std::to_string(seconds) +
                      " s; the link is too poor to finish");
            return false;
        }
    }
    logStream() << "\n";
    // A device error already dooms the run; a device must not boot what is reported as failed.
    if (client->hasError()) {
        logStream() << "Reset vector block withheld: the loader reported an error or lost an answer during programming\n";
        return false;
    }
    if (cancelRequested())
        return abandon(layout.resetIsr);
    logStream() << "Writing RESETISR\n";
    if (!writeBlock(layout.resetIsr, layout.blockUnits, layout.resetVectorUnits)) {
        if (cancelRequested())
            return abandon(layout.resetIsr);
        noteCause("the reset-vector block at " + toHex(layout.resetIsr, 8) + " did not verify (CRC mismatch)");
        return false;
    }
    passComplete = true;
    return client->finishFlash();
}

std::vector<uint32_t> FlashProcedure::passSectors(uint32_t flashStart, uint32_t flashEnd) const
{
    std::vector<uint32_t> sectors;
    for (const auto& sector : passSectorRanges(layout, flashStart, flashEnd, !protectionDisabled))
        sectors.push_back(sector.first);
    return sectors;
}

std::vector<FlashLayout::Range> FlashProcedure::passSectorRanges(const FlashLayout& layout, uint32_t flashStart,
                                                                 uint32_t flashEnd, bool protection)
{
    const uint32_t resetEnd = layout.resetIsr + layout.blockUnits;
    std::vector<FlashLayout::Range> sectors;
    for (const auto& sector : layout.sectors) {
        const bool inRange = sector.first < flashEnd && flashStart < sector.second;
        const bool reset = sector.first < resetEnd && layout.resetIsr < sector.second;
        const bool locked = protection && std::any_of(layout.protectedRanges.begin(), layout.protectedRanges.end(),
                                                      [&](const FlashLayout::Range& range) {
                                                          return range.first <= sector.first && sector.first < range.second;
                                                      });
        if ((inRange || reset) && !locked)
            sectors.push_back(sector);
    }
    return sectors;
}

std::optional<FlashLayout::Range> FlashProcedure::flashPassRange(const Bounds& flash, const FlashLayout& layout)
{
    if (!flash.any)
        return std::nullopt;
    const uint32_t unit = layout.roundingUnit;
    return FlashLayout::Range{roundDown(flash.first, unit), std::min(roundDown(flash.end, unit) + unit, layout.flash.second)};
}

std::vector<FlashLayout::Range> FlashProcedure::comparedSectors(const MemoryData& image, const FlashLayout& layout)
{
    const std::optional<FlashLayout::Range> pass = flashPassRange(imageExtent(image, layout).flash, layout);
    return pass ? passSectorRanges(layout, pass->first, pass->second, true) : std::vector<FlashLayout::Range>{};
}

uint32_t FlashProcedure::sectorEnd(uint32_t sector) const
{
    for (const auto& range : layout.sectors)
        if (range.first == sector)
            return range.second;
    return sector;
}

bool FlashProcedure::resetSector(uint32_t sector) const
{
    return sector < resetBlockEnd() && layout.resetIsr < sectorEnd(sector);
}

void FlashProcedure::expectedBlock(uint32_t address, uint32_t flashStart, uint32_t flashEnd, uint8_t* bytes) const
{
    image->read(address * layout.bytesPerUnit, blockBytes, bytes);
    for (uint32_t unit = 0; unit < layout.blockUnits; ++unit) {
        const uint32_t at = address + unit;
        const bool written = (flashStart <= at && at < flashEnd) || (layout.resetIsr <= at && at < resetBlockEnd());
        if (!written)
            std::fill_n(bytes + unit * layout.bytesPerUnit, layout.bytesPerUnit, uint8_t(0xFF));
    }
}

// Two CRC-16s per block, over the whole block and over its middle half: a content that differs
// passes both with a chance of about 2^-32, where the one CRC of the verification leaves 2^-16.
// A missing answer never counts as a match.
bool FlashProcedure::blockHolds(uint32_t address, const uint8_t* expected)
{
    const uint32_t quarter = layout.blockUnits / 4;
    const uint32_t quarterBytes = blockBytes / 4;
    const struct {
        uint32_t offsetUnits;
        uint32_t offsetBytes;
        uint32_t bytes;
    } checks[] = {{0, 0, blockBytes}, {quarter, quarterBytes, blockBytes / 2}};
    for (const auto& check : checks) {
        const uint16_t my = crc16(expected + check.offsetBytes, static_cast<uint16_t>(check.bytes));
        const uint16_t dev = client->getCrcExpecting(address + check.offsetUnits, check.bytes, my);
        if (!client->lastCrcReceived() || dev != my)
            return false;
    }
    return true;
}

bool FlashProcedure::findDifferingSectors(uint32_t flashStart, uint32_t flashEnd, std::set<uint32_t>& differing)
{
    std::vector<uint8_t> expected(blockBytes);
    for (uint32_t sector : sectorsOfPass) {
        const uint32_t end = sectorEnd(sector);
        for (uint32_t block = sector; block < end; block += layout.blockUnits) {
            if (cancelRequested())
                return false;
            expectedBlock(block, flashStart, flashEnd, expected.data());
            if (!blockHolds(block, expected.data())) {
                logStream() << "Sector " << toHex(sector, 8) << " differs from the image (block " << toHex(block, 8)
                            << ")\n";
                differing.insert(sector);
                break;
            }
            client->markProgress();
        }
    }
    return true;
}

SectorCounts FlashProcedure::sectorCounts() const
{
    SectorCounts counts;
    for (uint32_t sector : sectorsOfPass) {
        if (writeMode == WriteMode::ChangedOnly && compared && !sectorsToWrite.count(sector))
            ++counts.skipped;
        counts.written += int(programmed.count(sector));
        if (!eraseSent.count(sector))
            continue;
        // Reset-vector sectors are complete only with the final block; the others once the loop
        // has verified every block below their end.
        const bool verified = programmed.count(sector) &&
                              (passComplete || (!resetSector(sector) && std::min(sectorEnd(sector), passEnd) <= verifiedBelow));
        if (verified)
            ++counts.verified;
        else
            counts.leftErased.push_back(sector);
    }
    return counts;
}

std::vector<std::string> FlashProcedure::countLines(const std::string& core, const SectorCounts& counts)
{
    std::vector<std::string> lines{core + " sectors: " + std::to_string(counts.skipped) + " skipped, " +
                                   std::to_string(counts.written) + " written, " + std::to_string(counts.verified) +
                                   " verified"};
    if (!counts.leftErased.empty()) {
        std::string line = core + " sectors left erased or incomplete:";
        for (uint32_t sector : counts.leftErased)
            line += " " + toHex(sector, 8);
        lines.push_back(line);
    }
    return lines;
}

void FlashProcedure::logSectorCounts() const
{
    for (const std::string& line : countLines(layout.coreName, sectorCounts()))
        logStream() << line << "\n";
}

// Nothing of the image may go into flash while an old reset vector may still be there: the core
// would boot a mix of two firmwares. An erase answered with an error settles it; an answer that
// came while answers were being recovered might belong to another request (a late one), so the
// block's CRC decides then.
bool FlashProcedure::resetSectorErased()
{
    const uint32_t sector = sectorStart(layout.resetIsr);
    bool erased = !client->hasError();
    if (erased && client->recoveredExchanges() > 0) {
        const uint32_t end = std::min(resetBlockEnd(), sectorEnd(sector));
        const uint32_t bytes = (end - layout.resetIsr) * layout.bytesPerUnit;
        const uint16_t blankCrc = erasedCrc(static_cast<uint16_t>(bytes));
        const uint16_t dev = client->getCrcExpecting(layout.resetIsr, bytes, blankCrc);
        erased = client->lastCrcReceived() && dev == blankCrc;
    }
    if (!erased)
        logStream() << "Nothing of the image is written: the reset-vector sector " << toHex(sector, 8)
                    << " is not known to be erased, and the old reset vector may still be in flash\n";
    return erased;
}

// A loop block leaves out whatever it shares with the reset-vector block: those units are
// programmed only by the final write.
bool FlashProcedure::writeLoopBlock(uint32_t address)
{
    const uint32_t end = address + layout.blockUnits;
    const uint32_t resetStart = layout.resetIsr;
    const uint32_t resetEnd = resetBlockEnd();
    if (end <= resetStart || address >= resetEnd)
        return writeBlock(address, layout.blockUnits);
    if (address < resetStart && !writeBlock(address, resetStart - address))
        return false;
    if (end > resetEnd && !writeBlock(resetEnd, end - resetEnd))
        return false;
    return true;
}

bool FlashProcedure::ramPass(uint32_t ramStart, uint32_t ramEnd)
{
    logStream() << "RAM data from " << toHex(ramStart, 8) << " to " << toHex(ramEnd, 8) << "\n";
    std::vector<uint8_t> buffer(blockBytes);
    for (uint32_t b = ramStart; b < ramEnd; b += layout.blockUnits) {
        if (cancelRequested())
            return abandon(b);
        image->read(b * layout.bytesPerUnit, blockBytes, buffer.data());
        if (!client->beginRamWrite() || !client->writeRam(b, buffer.data(), blockBytes) ||
            !client->endRamWrite())
            return false;
        client->markProgress();
        logStream() << ".";
    }
    logStream() << "\n";
    return true;
}

bool FlashProcedure::writeBlock(uint32_t address, uint32_t units, uint32_t heldBackUnits)
{
    if (isProtected(address)) {
        logStream() << "Write protected (" << toHex(address, 8) << layout.protectedBlockText;
        return true;
    }
    const uint32_t bytes = units * layout.bytesPerUnit;
    std::vector<uint8_t> buffer(bytes);
    image->read(address * layout.bytesPerUnit, bytes, buffer.data());
    if (!loadRamBuffer(buffer.data(), bytes))
        return false;

    const uint32_t pieces = bytes / pieceBytes;
    const uint32_t heldBack = std::min(pieces, heldBackUnits * layout.bytesPerUnit / pieceBytes);
    if (heldBack > 0) {
        const uint32_t tailOffset = heldBack * pieceBytes;
        if (!programPieces(address, buffer.data(), heldBack, pieces))
            return false;
        if (tailOffset < bytes &&
            !verifyOrRepair(address, buffer.data(), bytes, heldBack, pieces))
            return false;
    }
    if (heldBack == 0) {
        if (!programPieces(address, buffer.data(), 0, pieces))
            return false;
    } else {
        // Backwards, so that the piece at the vector address itself goes last of all.
        for (uint32_t piece = heldBack; piece-- > 0;)
            if (!programPieces(address, buffer.data(), piece, piece + 1))
                return false;
    }
    return verifyOrRepair(address, buffer.data(), bytes, 0, heldBack > 0 ? heldBack : pieces);
}

bool FlashProcedure::loadRamBuffer(const uint8_t* bytes, uint32_t length)
{
    for (int attempt = 0;; ++attempt) {
        if (!client->beginRamWrite() || !client->writeRam(layout.ramBuffer, bytes, length) || !client->endRamWrite())
            return false;
        // A status names no request: where answers may be an earlier request's, a write whose
        // request was lost may pass for done, and its pieces would go into flash from stale RAM.
        if (!client->answersInDoubt() || client->hasError())
            return true;
        // Read back, not a CRC of the buffer: a late copy of that CRC would read as the block's
        // own once it is programmed. A late copy of an earlier read-back that matches shows RAM
        // that holds the same bytes.
        std::vector<uint8_t> held(length);
        if (client->readRam(layout.ramBuffer, held.data(), length) && std::equal(held.begin(), held.end(), bytes))
            return true;
        if (attempt == maxRamLoads) {
            noteCause("the RAM buffer did not hold the block after its write was answered");
            return false;
        }
        logStream() << "RAM buffer does not hold the block after its write was answered (an earlier request's "
                    << "answer was taken for the write's): written again\n";
    }
}

// Pieces [firstPiece, endPiece) were just programmed; the block from firstPiece's on is checked.
// Where answers may belong to earlier requests, a piece reported programmed may have been lost
// (a late answer of another request taken for its own): the pieces' own CRCs find those still
// erased, which are programmed now, and only a piece that holds neither sends the block back to
// its erase. Backwards, so that a vector piece is again programmed last.
bool FlashProcedure::verifyOrRepair(uint32_t address, const uint8_t* block, uint32_t bytes, uint32_t firstPiece,
                                    uint32_t endPiece)
{
    const uint32_t pieceUnits = pieceBytes / layout.bytesPerUnit;
    const uint32_t blockBytesChecked = bytes - firstPiece * pieceBytes;
    const uint32_t from = address + firstPiece * pieceUnits;
    if (verify(from, block + firstPiece * pieceBytes, blockBytesChecked))
        return true;
    if (!client->answersInDoubt() || !client->lastCrcReceived() || cancelRequested())
        return false;
    const uint16_t erasedPieceCrc = erasedCrc(pieceBytes);
    int repaired = 0;
    for (uint32_t i = endPiece; i-- > firstPiece;) {
        const uint32_t target = address + pieceUnits * i;
        const uint16_t pieceCrc = crc16(block + pieceBytes * i, static_cast<uint16_t>(pieceBytes));
        const uint16_t dev = client->getCrcExpecting(target, pieceBytes, pieceCrc);
        if (!client->lastCrcReceived() || (dev != pieceCrc && dev != erasedPieceCrc))
            return false;
        if (dev == pieceCrc)
            continue;
        if (!client->programFlashChecked(layout.ramBuffer + pieceUnits * i, target, pieceBytes, pieceCrc))
            return false;
        ++repaired;
    }
    logStream() << "Block " << toHex(address, 8) << ": " << repaired
                << " piece(s) reported programmed were still erased (an answer taken was an earlier request's); "
                << "programmed now\n";
    return verify(from, block + firstPiece * pieceBytes, blockBytesChecked);
}

// Every piece is erased into its own sector first: a block may straddle two sectors. Each
// piece's CRC lets the client find out whether a piece whose answer was lost was programmed.
bool FlashProcedure::programPieces(uint32_t address, const uint8_t* block, uint32_t firstPiece, uint32_t endPiece)
{
    const uint32_t pieceUnits = pieceBytes / layout.bytesPerUnit;
    for (uint32_t i = firstPiece; i < endPiece; ++i) {
        // The vector piece is always programmed last, so stopping between pieces is safe.
        if (cancelRequested())
            return false;
        const uint32_t target = address + pieceUnits * i;
        if (!ensureErased(sectorStart(target)))
            return false;
        const uint16_t pieceCrc = crc16(block + pieceBytes * i, static_cast<uint16_t>(pieceBytes));
        programmed.insert(sectorStart(target));
        if (!client->programFlashChecked(layout.ramBuffer + pieceUnits * i, target, pieceBytes, pieceCrc))
            return false;
    }
    return true;
}

// A missing CRC answer never verifies a block, whatever the block's own CRC.
bool FlashProcedure::verify(uint32_t address, const uint8_t* bytes, uint32_t length)
{
    const uint16_t my = crc16(bytes, static_cast<uint16_t>(length));
    const uint16_t dev = client->getCrcExpecting(address, length, my);
    const bool received = client->lastCrcReceived();
    if (my != dev && layout.logCrcMismatch)
        logStream() << "CRC mismatch my=" << toHex(my, 4) << ", dev=" << toHex(dev, 4) << "\n";
    if (!received || my != dev)
        return false;
    client->markProgress();
    return true;
}

bool FlashProcedure::ensureErased(uint32_t sector)
{
    if (isProtected(sector)) {
        logStream() << "Write protected (" << toHex(sector, 8) << ") on erase\n";
        return true;
    }
    if (erasedSectors.count(sector))
        return true;
    logStream() << "\nErasing " << toHex(sector, 8) << "\n";
    // Sent is enough to name the sector: an erase that failed or went unanswered may have begun.
    eraseSent.insert(sector);
    for (int attempt = 0;; ++attempt) {
        if (!client->eraseSector(sector))
            return false;
        // A status names no request: where answers may be an earlier request's, the erase's "done"
        // may be a late copy of another answer while the erase itself was lost.
        if (!client->answersInDoubt() || client->hasError())
            break;
        // Reads of the sector from before the erase may still be answered: not after this.
        client->settleLink();
        if (sectorReadsErased(sector))
            break;
        if (attempt == maxEraseConfirmations) {
            noteCause("the sector at " + toHex(sector, 8) + " did not read erased after its erase was answered");
            return false;
        }
        logStream() << "Sector " << toHex(sector, 8)
                    << " does not read erased after its erase was answered (an earlier request's answer was taken "
                    << "for the erase's): erased again\n";
    }
    erasedSectors[sector] = true;
    return true;
}

bool FlashProcedure::sectorReadsErased(uint32_t sector)
{
    // A CRC read covers at most 64 KiB less a byte; a part of the sector at a time.
    constexpr uint32_t partBytes = 0x8000;
    const uint32_t partUnits = partBytes / layout.bytesPerUnit;
    for (uint32_t at = sector; at < sectorEnd(sector); at += partUnits) {
        const uint32_t bytes = std::min(partUnits, sectorEnd(sector) - at) * layout.bytesPerUnit;
        const uint16_t blankCrc = erasedCrc(static_cast<uint16_t>(bytes));
        const uint16_t dev = client->getCrcExpecting(at, bytes, blankCrc);
        if (!client->lastCrcReceived() || dev != blankCrc)
            return false;
    }
    return true;
}
