#pragma once
// Loader request layouts, built byte by byte into zero-filled buffers, and the error report line.

#include "wire/ByteOrder.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loaderpacket {

enum Command : uint8_t {
    cmdBeginRamWrite = 0,
    cmdWriteRam = 1,
    cmdEndRamWrite = 2,
    cmdStartProgram = 3,
    cmdInitFlash = 4,
    cmdEraseSector = 5,
    cmdProgramFlash = 6,
    cmdFinishFlash = 7,
    cmdGetCrc = 8,
    cmdGetDeviceInfo = 10,
    cmdReadRam = 12,
    cmdDisableWriteProtection = 14,
    cmdRelay = 17,
    cmdStartC28Core = 19,
    cmdResetC28Core = 20,
};

enum AnswerType : uint8_t {
    answerCrc = 9,
    answerDeviceInfo = 11,
    answerRelayed = 18,
    answerStatus = 0xFF,
};

constexpr int shortRequestSize = 20;
constexpr int longRequestSize = 22;
constexpr int ramWriteOverhead = 14;
constexpr uint32_t maxRamWriteData = 1086;

// Receive buffers of the answer readers; their sizes bound what an answer may carry.
constexpr int statusAnswerSize = 20;
constexpr int crcAnswerSize = 20;
constexpr int deviceInfoAnswerSize = 148;
constexpr int ramDataAnswerSize = 1038;
constexpr int deviceInfoTextOffset = 16;
constexpr int ramDataOffset = 12;

using le::getU16;
using le::getU32;
using le::putU32;

using ShortRequest = std::array<uint8_t, shortRequestSize>;
using LongRequest = std::array<uint8_t, longRequestSize>;

ShortRequest shortRequest(Command command, uint32_t first = 0, uint32_t second = 0);
LongRequest longRequest(Command command, uint32_t first = 0, uint32_t second = 0, uint32_t third = 0,
                        uint32_t fourth = 0);
// Empty when length exceeds maxRamWriteData: such a request is never built.
std::vector<uint8_t> ramWriteRequest(uint32_t address, const uint8_t* data, uint32_t length);

}  // namespace loaderpacket

// None when the status answer's 32-bit code is 0; otherwise logs "ERROR : <name> (<argument>)" and
// returns it as a failure's cause, with the request it answered when named.
std::optional<std::string> reportLoaderError(const uint8_t* answer, const std::string& request = {});
