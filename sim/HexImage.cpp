/*
 * Turns a HEX file into a list of data blocks with full addresses, plus an optional start address
 * and identity word. Each line is checked for form, length and checksum before its type is looked
 * at, and extended address records set the base for the data records after them. The first bad
 * line throws, so no partial image is returned.
 */
#include "sim/HexImage.h"

#include <fstream>
#include <stdexcept>

namespace devsim {

namespace {
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

HexImage readHexFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open HEX file " + path);
    HexImage image;
    uint32_t base = 0;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        auto fail = [&](const std::string& why) {
            return std::runtime_error(path + ":" + std::to_string(lineNumber) + ": " + why);
        };
        // The shortest record is 11 characters, a colon and five bytes (count, two for the
        // address, type, checksum). Whole digit pairs after the colon make the length odd.
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0)
            throw fail("not a HEX record");
        Bytes bytes;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int high = hexDigit(line[i]), low = hexDigit(line[i + 1]);
            if (high < 0 || low < 0)
                throw fail("bad hexadecimal digit");
            bytes.push_back(uint8_t(high << 4 | low));
        }
        const size_t count = bytes[0];
        if (bytes.size() != count + 5)
            throw fail("byte count does not match the record length");
        // The checksum byte brings the sum to 0 modulo 256: in :00000001FF, 0x01 + 0xFF = 0x100,
        // which is cut to 0.
        uint8_t sum = 0;
        for (uint8_t b : bytes)
            sum = uint8_t(sum + b);
        if (sum != 0)
            throw fail("checksum mismatch");
        const uint32_t offset = uint32_t(bytes[1] << 8 | bytes[2]);
        const uint8_t* data = bytes.data() + 4;
        switch (bytes[3]) {
        case 0x00:
            image.records.emplace_back(base + offset, Bytes(data, data + count));
            break;
        case 0x02:
            // A segment is worth 16 bytes, so 0x1000 gives base 0x10000.
            if (count >= 2) base = uint32_t(data[0] << 8 | data[1]) << 4;
            break;
        case 0x04:
            // This word is the upper half of the address, so 0x0020 gives base 0x00200000.
            if (count >= 2) base = uint32_t(data[0] << 8 | data[1]) << 16;
            break;
        case 0x05:
            if (count >= 4) image.startAddress = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
            break;
        case 0x06:
            // Low byte first, unlike the other records: data 34 12 gives 0x1234.
            if (count >= 2) image.identity = data[0] | data[1] << 8;
            break;
        default:
            // The end record (type 01) also lands here, so reading goes on to the end of the file.
            break;
        }
    }
    return image;
}

}  // namespace devsim
