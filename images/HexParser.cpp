#include "images/HexParser.h"

#include "log/LogStream.h"
#include "wire/ByteOrder.h"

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

        const uint16_t address = be::getU16(&record[1]);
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
                receiver->segmentAddress(be::getU16(data));
            break;
        case 0x03:
            for (auto& receiver : receivers_)
                receiver->segmentStart(be::getU32(data));
            break;
        case 0x04:
            for (auto& receiver : receivers_)
                receiver->linearAddress(be::getU16(data));
            break;
        case 0x05:
            for (auto& receiver : receivers_)
                receiver->linearStart(be::getU32(data));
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
