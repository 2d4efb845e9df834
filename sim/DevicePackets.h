#pragma once
// The device side of the loader wire format: request checks and answer builders,
// written independently of the tool's packet code.

#include "sim/Bytes.h"

#include <cstdint>
#include <string>

namespace devsim {

namespace cmd {
constexpr uint8_t beginRamWrite = 0, writeRam = 1, endRamWrite = 2, startProgram = 3, initFlash = 4,
                  eraseSector = 5, programFlash = 6, finishFlash = 7, getCrc = 8, getDeviceInfo = 10,
                  readRam = 12, disableWriteProtection = 14, relay = 17, startC28Core = 19,
                  resetC28Core = 20;
}

namespace answerType {
constexpr uint8_t status = 0xFF, crc = 9, deviceInfo = 11, ramData = 13, relayed = 0x12;
}

constexpr size_t shortRequestSize = 20;
constexpr size_t longRequestSize = 22;
constexpr size_t ramWriteOverhead = 14;
constexpr uint32_t maxRamWriteData = 1086;
constexpr uint32_t maxRamReadData = 1024;
constexpr size_t maxDescriptionLength = 130;

// Name of a loader command for the journal, "cmdN" when unknown.
std::string commandName(uint8_t command);

// The datagram size a well-formed request of this command has, 0 for variable or unknown.
size_t fixedRequestSize(uint8_t command);

Bytes statusAnswer(uint32_t code, uint32_t argument);
Bytes crcAnswer(uint32_t address, uint32_t byteCount, uint16_t crc);
Bytes deviceInfoAnswer(uint8_t devId, uint8_t modId, const std::string& description);
Bytes ramDataAnswer(uint32_t address, const uint8_t* data, uint32_t length);
Bytes relayedAnswer(const Bytes& inner);
// The relay error answer has the status layout.
inline Bytes relayErrorAnswer(uint32_t code, uint32_t argument) { return statusAnswer(code, argument); }

// Whether the last two bytes are the CRC-16/MODBUS of the rest.
bool crcValid(const uint8_t* data, size_t length);
// Fills the last two bytes with the CRC of the rest.
void sealPacket(Bytes& packet);

}  // namespace devsim
