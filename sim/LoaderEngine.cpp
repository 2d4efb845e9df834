/*
 * Carries out loader commands on one core's memory. handle() takes a packet through the frame
 * checks, then the injected errors, then execute(), and the first refusal becomes the answer.
 * Three flags link separate requests: an open RAM write session, flash made ready, and write
 * protection switched off. A download therefore has to open the session, write RAM and close it,
 * then initialise flash, erase and program, because programming is refused while the session is
 * open.
 */
#include "sim/LoaderEngine.h"

#include "wire/Crc16.h"
#include "wire/LoaderErrors.h"
#include "wire/WireContract.h"
#include "sim/DevicePackets.h"

namespace devsim {

LoaderEngine::LoaderEngine(CoreMemory& memory, DeviceIdentity identity, FlashTiming& timing)
    : memory_(memory), identity_(std::move(identity)), timing_(timing)
{
}

// Only the session flags are cleared. RAM and flash contents stay as they are.
void LoaderEngine::restart()
{
    ramWriteOpen_ = false;
    flashReady_ = false;
    protectionDisabled_ = false;
}

// Runs on packets that may be malformed, so each field is checked against the length and shown as
// "?" when it is cut off.
std::string describeRequest(const uint8_t* data, size_t length)
{
    if (length < 4)
        return "runt";
    std::string text = commandName(data[1]);
    auto param = [&](size_t offset) { return offset + 4 <= length ? hexAddress(getLe32(data + offset)) : "?"; };
    switch (data[1]) {
    case cmd::writeRam:
        return text + " " + param(4) + " len=" + (length >= 12 ? std::to_string(getLe32(data + 8)) : "?");
    case cmd::startProgram:
    case cmd::eraseSector:
    case cmd::startC28Core:
        return text + " " + param(4);
    case cmd::programFlash:
        return text + " dst=" + param(8) + " src=" + param(12) + " len=" + param(16);
    case cmd::getCrc:
    case cmd::readRam:
        return text + " " + param(4) + " len=" + (length >= 12 ? std::to_string(getLe32(data + 8)) : "?");
    // The inner packet starts at offset 8 and the outer checksum takes the last 2 bytes. At 14
    // bytes the inner one has 4, just enough not to be called a runt.
    case cmd::relay:
        if (length >= 14)
            return text + "(" + describeRequest(data + 8, length - 10) + ")";
        return text;
    default:
        return text;
    }
}

// Returns the refusal, or nothing when the frame is good. The checksum is tested before the
// signature, so a packet with both wrong reports the checksum. outcome.command is set only after
// both have passed.
std::optional<Bytes> LoaderEngine::checkFrame(const uint8_t* data, size_t length, LoaderOutcome& outcome)
{
    if (length < 4)
        return statusAnswer(ERR_HEADER_SIZE, uint32_t(length));
    // The answer carries the checksum computed over all but the last two bytes. crc16 takes a
    // 16-bit length, so a longer packet reports 0 instead.
    if (!crcValid(data, length))
        return statusAnswer(ERR_BAD_CHECKSUM, length <= 0xFFFF ? crc16(data, uint16_t(length - 2)) : 0);
    if (data[0] != wire::requestSignature)
        return statusAnswer(ERR_INVALID_PACKET, data[0]);
    outcome.command = data[1];
    // A size of 0 means the command has no fixed length, and this check is skipped.
    const size_t expected = fixedRequestSize(data[1]);
    if (expected != 0 && length != expected)
        return statusAnswer(ERR_HEADER_SIZE, uint32_t(length));
    if (data[1] == cmd::writeRam) {
        if (length < ramWriteOverhead)
            return statusAnswer(ERR_HEADER_SIZE, uint32_t(length));
        // The length field must account for the whole packet. The upper limit is tested first, so
        // a huge value is refused before the overhead is added to it.
        const uint32_t dataLength = getLe32(data + 8);
        if (dataLength > maxRamWriteData || dataLength + ramWriteOverhead != length)
            return statusAnswer(ERR_DATA_SIZE, dataLength);
    }
    if (data[1] == cmd::relay && length < 10)
        return statusAnswer(ERR_HEADER_SIZE, uint32_t(length));
    return std::nullopt;
}

// The outcome holds an answer for each request except an accepted program start, which leaves it
// empty and sets startProgram.
LoaderOutcome LoaderEngine::handle(const uint8_t* data, size_t length)
{
    LoaderOutcome outcome;
    if (auto refused = checkFrame(data, length, outcome)) {
        outcome.answer = std::move(refused);
        // A status answer carries its code in the four bytes from offset 4.
        outcome.errorCode = getLe32(outcome.answer->data() + 4);
        return outcome;
    }
    // Comes after the frame checks and before execution, so an injected error leaves memory and
    // session flags unchanged.
    if (injectError_) {
        if (auto code = injectError_(outcome.command, getLe32(data + 4))) {
            outcome.answer = statusAnswer(*code, getLe32(data + 4));
            outcome.errorCode = *code;
            return outcome;
        }
    }
    Bytes answer = execute(outcome.command, data, length, outcome);
    // execute() returns no bytes for a program start, so answer[1] must not be read in that case.
    if (!outcome.startProgram) {
        if (answer[1] == answerType::status)
            outcome.errorCode = getLe32(answer.data() + 4);
        outcome.answer = std::move(answer);
    }
    return outcome;
}

// Relay and startC28Core have no case here and are refused as invalid packets by the default
// branch, so a caller that supports them must deal with them before this point.
Bytes LoaderEngine::execute(uint8_t command, const uint8_t* data, size_t, LoaderOutcome& outcome)
{
    const uint32_t p1 = getLe32(data + 4);
    switch (command) {
    case cmd::beginRamWrite:
        // A repeated begin restarts the session: the tool resends it after a lost answer.
        ramWriteOpen_ = true;
        return statusAnswer(ERR_OK, 0);
    case cmd::writeRam:
        return writeRam(data);
    case cmd::endRamWrite:
        // Closing twice is an error: the second request finds the session already closed.
        if (!ramWriteOpen_)
            return statusAnswer(ERR_INVALID_STATE, 0);
        ramWriteOpen_ = false;
        return statusAnswer(ERR_OK, 0);
    case cmd::startProgram:
        outcome.startProgram = true;
        outcome.startAddress = p1;
        return {};
    case cmd::initFlash:
        flashReady_ = true;
        return statusAnswer(ERR_OK, 0);
    case cmd::eraseSector:
        return eraseSector(p1);
    case cmd::programFlash:
        return programFlash(getLe32(data + 8), getLe32(data + 12), getLe32(data + 16));
    case cmd::finishFlash:
        if (!flashReady_)
            return statusAnswer(ERR_FLASH_INIT, 0);
        flashReady_ = false;
        return statusAnswer(ERR_OK, 0);
    case cmd::getCrc:
        return getCrc(p1, getLe32(data + 8));
    case cmd::getDeviceInfo:
        return deviceInfoAnswer(identity_.devId, identity_.modId, identity_.description);
    case cmd::readRam:
        return readRam(p1, getLe32(data + 8));
    case cmd::disableWriteProtection:
        // No command turns protection back on. It stays off until restart().
        protectionDisabled_ = true;
        return statusAnswer(ERR_OK, 0);
    default:
        return statusAnswer(ERR_INVALID_PACKET, command);
    }
}

// All checks come before the copy, so a refused write changes nothing.
Bytes LoaderEngine::writeRam(const uint8_t* data)
{
    const uint32_t address = getLe32(data + 4);
    const uint32_t length = getLe32(data + 8);
    if (!ramWriteOpen_)
        return statusAnswer(ERR_INVALID_STATE, address);
    // Data must fill whole address units: with 2-byte units, a length of 3 is refused.
    if (length % memory_.layout().unitBytes != 0)
        return statusAnswer(ERR_DATA_SIZE, length);
    if (!memory_.inRam(address, length))
        return statusAnswer(ERR_INVALID_RAM_ADDRESS, address);
    if (!protectionDisabled_ && memory_.touchesProtected(address, length))
        return statusAnswer(ERR_WRITE_PROTECTED, address);
    std::copy(data + 12, data + 12 + length, memory_.at(address));
    return statusAnswer(ERR_OK, 0);
}

// The address may be anywhere in a sector, and the whole sector is erased.
Bytes LoaderEngine::eraseSector(uint32_t address)
{
    if (!flashReady_)
        return statusAnswer(ERR_FLASH_INIT, address);
    const auto sector = memory_.sectorOf(address);
    if (!sector)
        return statusAnswer(ERR_FLASH_INVALID_SECTOR, address);
    const AddressRange& range = memory_.layout().sectors[*sector];
    // Sector bounds are in address units with an exclusive end, so the size is converted to bytes:
    // 0x2000 units of 2 bytes make 0x4000. A protected part anywhere in the sector blocks the
    // erase.
    if (!protectionDisabled_ && memory_.touchesProtected(range.start, (range.end - range.start) * memory_.layout().unitBytes))
        return statusAnswer(ERR_WRITE_PROTECTED, address);
    timing_.erase(memory_.layout().name, *sector);
    memory_.eraseSector(*sector);
    // The callback gets the start of the sector, not the address that was requested.
    if (onErase_)
        onErase_(range.start);
    return statusAnswer(ERR_OK, 0);
}

// Copies from RAM to flash. The source must have been loaded beforehand, and errors name the
// destination, source or length according to the check that failed.
Bytes LoaderEngine::programFlash(uint32_t destination, uint32_t source, uint32_t byteCount)
{
    if (!flashReady_)
        return statusAnswer(ERR_FLASH_INIT, destination);
    if (ramWriteOpen_)
        return statusAnswer(ERR_INVALID_STATE, destination);
    if (byteCount == 0 || byteCount > maxRamReadData || byteCount % memory_.layout().unitBytes != 0)
        return statusAnswer(ERR_DATA_SIZE, byteCount);
    if (!memory_.inRam(source, byteCount))
        return statusAnswer(ERR_INVALID_RAM_ADDRESS, source);
    if (!memory_.inFlash(destination, byteCount))
        return statusAnswer(ERR_FLASH_INVALID_ADDRESS, destination);
    if (!protectionDisabled_ && memory_.touchesProtected(destination, byteCount))
        return statusAnswer(ERR_WRITE_PROTECTED, destination);
    // Programming again without an erase is reported through the callback in either mode, but
    // refused only when strictFlash_ is set.
    if (memory_.programmedSinceErase(destination, byteCount)) {
        if (onReprogram_)
            onReprogram_();
        if (strictFlash_)
            return statusAnswer(ERR_FLASH_PROGRAM, destination);
    }
    timing_.program(byteCount);
    const Bytes pieces(memory_.at(source), memory_.at(source) + byteCount);
    // A value returned by program() means failure and is passed on as the parameter of the answer.
    if (auto failed = memory_.program(destination, pieces.data(), byteCount))
        return statusAnswer(ERR_FLASH_PROGRAM_VERIFY, *failed);
    return statusAnswer(ERR_OK, 0);
}

// Needs neither flash initialisation nor an open session, and write protection does not matter for
// reading.
Bytes LoaderEngine::getCrc(uint32_t address, uint32_t byteCount)
{
    // The length is narrowed to 16 bits below, where 0x10000 would become 0.
    if (byteCount > 0xFFFF)
        return statusAnswer(ERR_DATA_SIZE, byteCount);
    if (!(memory_.inFlash(address, byteCount) || memory_.inRam(address, byteCount)))
        return statusAnswer(ERR_INVALID_ADDRESS, address);
    return crcAnswer(address, byteCount, crc16(memory_.at(address), uint16_t(byteCount)));
}

// Flash can be read as well, though a bad address is reported as a RAM address error in either
// case.
Bytes LoaderEngine::readRam(uint32_t address, uint32_t byteCount)
{
    if (byteCount > maxRamReadData)
        return statusAnswer(ERR_DATA_SIZE, byteCount);
    if (!(memory_.inRam(address, byteCount) || memory_.inFlash(address, byteCount)))
        return statusAnswer(ERR_INVALID_RAM_ADDRESS, address);
    return ramDataAnswer(address, memory_.at(address), byteCount);
}

}  // namespace devsim
