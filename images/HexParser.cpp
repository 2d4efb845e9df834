#include "images/HexParser.h"

#include "log/LogStream.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

// Byte count, two address bytes, type and up to 255 data bytes; the checksum is kept apart.
constexpr size_t recordBufferSize = 259;
constexpr size_t dataOffset = 4;

// Formatted single-character input: whitespace, line ends included, is skipped before every character.
bool readByte(std::istream& in, uint8_t& value)
{
    char pair[3] = {0, 0, 0};
    if (!(in >> pair[0] >> pair[1]))
        return false;
    unsigned char converted = 0;
    if (std::sscanf(pair, "%hhx", &converted) != 1)
        return false;
    value = converted;
    return true;
}

uint16_t bigEndian16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t bigEndian32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8
        | static_cast<uint32_t>(at[3]);
}

}  // namespace

void HexParser::addReceiver(std::shared_ptr<HexParserReceiver> receiver)
{
    receivers_.push_back(std::move(receiver));
}

bool HexParser::parse(std::istream& in)
{
    unsigned recordNumber = 0;
    std::array<uint8_t, recordBufferSize> record{};
    char mark = 0;
    while (in >> mark) {
        ++recordNumber;
        if (mark != ':')
            continue;
        // Short address and device records read their missing value bytes as zero.
        record.fill(0);
        if (!readByte(in, record[0])) {
            logStream() << "Line " << recordNumber << " " << "Can't read record size\n";
            return false;
        }
        const uint8_t count = record[0];
        for (size_t i = 1; i < dataOffset + count; ++i) {
            if (!readByte(in, record[i])) {
                logStream() << "Line " << recordNumber << " " << "Can't read data\n";
                return false;
            }
        }
        uint8_t checksum = 0;
        if (!readByte(in, checksum))
            checksum = 0;
        uint8_t sum = 0;
        for (size_t i = 0; i < dataOffset + count; ++i)
            sum = static_cast<uint8_t>(sum + record[i]);
        if (static_cast<uint8_t>(checksum + sum) != 0) {
            logStream() << "Line " << recordNumber << " " << "Checksum mismatch " << toHex(checksum, 1) << " != "
                        << toHex(static_cast<uint8_t>(256 - sum), 1) << "\n";
            return false;
        }

        const uint16_t address = bigEndian16(&record[1]);
        const uint8_t* data = &record[dataOffset];
        switch (record[3]) {
        case 0x00:
            for (auto& receiver : receivers_)
                receiver->data(count, address, data);
            break;
        case 0x01:
            for (auto& receiver : receivers_)
                receiver->endOfFile();
            break;
        case 0x02:
            for (auto& receiver : receivers_)
                receiver->segmentAddress(bigEndian16(data));
            break;
        case 0x03:
            for (auto& receiver : receivers_)
                receiver->segmentStart(bigEndian32(data));
            break;
        case 0x04:
            for (auto& receiver : receivers_)
                receiver->linearAddress(bigEndian16(data));
            break;
        case 0x05:
            for (auto& receiver : receivers_)
                receiver->linearStart(bigEndian32(data));
            break;
        case 0x06:
            for (auto& receiver : receivers_)
                receiver->deviceInfo(data, count);
            break;
        default:
            break;
        }
    }
    return true;
}
