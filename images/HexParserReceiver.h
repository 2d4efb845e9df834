#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Why a receiver refuses a data record (for example "bytes 00001000..00001003 ..."); the reader
// adds the file and the line and stops there.
using RecordRefusal = std::optional<std::string>;

// Decoded Intel HEX records; byte pointers are valid only during the call.
class HexParserReceiver {
public:
    virtual RecordRefusal data(uint8_t length, uint16_t address, const uint8_t* bytes) = 0;
    virtual void endOfFile() = 0;
    virtual void segmentAddress(uint16_t segment) = 0;
    virtual void segmentStart(uint32_t start) = 0;
    virtual void linearAddress(uint16_t upper) = 0;
    virtual void linearStart(uint32_t start) = 0;
    virtual void deviceInfo(const uint8_t* bytes, uint8_t length) = 0;
    virtual ~HexParserReceiver() = default;
};
