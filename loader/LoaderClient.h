#pragma once

#include "wire/DeviceInfo.h"

#include <cstdint>
#include <string>

// Answer time-out of the single-shot client, read at every receive (ExchangePolicy::noLimit: none).
// A recovering client takes every time-out from its ExchangePolicy instead.
extern int loaderReceiveTimeoutMs;

// One synchronous operation per loader command; addresses and counts pass through unchanged.
//
// Two ways a command can fail, and what each operation does with them:
// - lost answer: nothing (or something unreadable: bad CRC, wrong answer type) arrived within
//   loaderReceiveTimeoutMs;
// - device error: a well-formed status answer carrying an error code; it is logged by name.
// The sticky flag (hasError) is set by every device error and, for the status commands, by every
// lost answer too; nothing clears it. A run consults it once at the end. A client that recovers
// lost answers (ConcertoLoaderClient with ExchangePolicy::recovering) counts an answer as lost
// only when it is still missing when the exchange's time budget has passed; the operation then
// fails, but the flag stays for device errors (a later step may prove the operation done). A
// state error in answer to a repeat that shows the first copy was carried out is no error.
class LoaderClient {
public:
    // Status commands: false on a lost answer (flag set) or a failed send; true on a device error,
    // which sets the flag only. writeRam is also false, without sending, for an over-long length.
    virtual bool beginRamWrite() = 0;
    virtual bool writeRam(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    // False on a lost answer or an answer announcing more bytes than arrived; the flag is not set.
    // Copies at most length bytes.
    virtual bool readRam(uint32_t address, uint8_t* destination, uint32_t length) = 0;
    virtual bool endRamWrite() = 0;
    virtual bool initFlash() = 0;
    virtual bool eraseSector(uint32_t address) = 0;
    virtual bool programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount) = 0;
    virtual bool finishFlash() = 0;
    // Nothing answers when the loader leaves for the program; false when the send failed or the
    // loader answered at once with an error (logged, flag set): it did not start the program.
    virtual bool startProgram(uint32_t startAddress) = 0;
    // The core's flash now holds a reset vector that verified: its loader leaves at a start (as
    // the C28's always does) and does not come back, so one that still answers missed the start.
    virtual void resetVectorVerified() {}
    // The block's CRC; 0xFFFF when none arrived, and lastCrcReceived() then says false, which
    // tells a real 0xFFFF from a lost answer. A lost answer leaves the flag alone; a device error
    // answer sets it.
    virtual uint16_t getCrc(uint32_t address, uint32_t byteCount) = 0;
    // devId 255 when no device information arrived within timeoutMs (its own time-out, not
    // loaderReceiveTimeoutMs); a lost answer leaves the flag alone, a device error sets it.
    virtual DeviceInfo getDeviceInfo(int timeoutMs) = 0;
    // Throws std::logic_error: the command has no implementation.
    virtual void reservedOperation() = 0;
    // The sticky error flag.
    virtual bool hasError() = 0;
    virtual ~LoaderClient() = default;
    // Status commands, as above. startC28Core with reportError false ignores the answer's code.
    virtual bool resetC28Core() = 0;
    virtual bool startC28Core(uint32_t parameter, bool reportError) = 0;
    virtual bool disableWriteProtection(int reserved) = 0;
    // Whether the last getCrc got a CRC answer from the device.
    virtual bool lastCrcReceived() const = 0;
    // getCrc, for a caller that acts on a CRC other than expected (erases, writes): a client that
    // recovers reads a CRC that contradicts expected again, after earlier answers have drained,
    // where the answer may belong to an earlier read, until two reads agree (none: unreceived).
    virtual uint16_t getCrcExpecting(uint32_t address, uint32_t byteCount, uint16_t expected)
    {
        static_cast<void>(expected);
        return getCrc(address, byteCount);
    }
    // Whether an answer may belong to an earlier request (the link has shown lost, late or
    // duplicated datagrams; the wire carries no request number): false where none is repeated.
    virtual bool answersInDoubt() const { return false; }
    // Waits until answers to earlier requests can no longer arrive (where they may): after flash
    // changed, an answer read before the change must not meet a read after it.
    virtual void settleLink() {}
    // Repeats that were not needed (the first copy's answer came late): zero where none are sent.
    virtual int spuriousRepeats() const { return 0; }
    // programFlash of a piece whose bytes must end up with expectedCrc. A client that recovers
    // lost answers never repeats it blind (flash takes one program per erase): the flash's CRC
    // over the piece tells whether the device carried it out, or left it erased (then it goes
    // again). As programFlash otherwise; false with the flag clear when the flash holds neither,
    // so that the block is written again after its sector's erase.
    virtual bool programFlashChecked(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount,
                                     uint16_t expectedCrc) = 0;
    // How many exchanges so far got their answer only after a repeat or a stale answer; such an
    // answer may belong to an earlier request.
    virtual int recoveredExchanges() const = 0;
    // A run made progress (a block verified): the clock of the client's no-progress bound restarts.
    virtual void markProgress() = 0;
    // The first failure met since the last take, in an operator's words: a device error answer,
    // an answer that never came, a send that failed. Empty when none; taking it clears it, so
    // that each step of a run is told only what happened during it.
    virtual std::string takeFailureCause() = 0;
};

// Keeps a failure's first cause in `kept` while it holds none: what the loader met came first,
// what its caller concludes from it follows.
inline void keepFirstCause(std::string& kept, LoaderClient& client, const std::string& conclusion)
{
    if (kept.empty())
        kept = client.takeFailureCause();
    if (kept.empty())
        kept = conclusion;
}
