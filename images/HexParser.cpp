#include "images/HexParser.h"

#include "log/LogStream.h"
#include "wire/ByteOrder.h"

#include <array>
#include <streambuf>
#include <utility>

namespace {

// Byte count, two address bytes, type and up to 255 data bytes; the checksum is kept apart.
constexpr size_t recordBufferSize = 259;
constexpr size_t dataOffset = 4;
constexpr int endOfText = -1;

bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What editors and old tools leave after the last record: end-of-file characters and NUL padding.
bool isTrailerByte(int c)
{
    return c == 0x00 || c == 0x1A;
}

constexpr int byteOrderMark[] = {0xEF, 0xBB, 0xBF};

int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class BufferText {
public:
    BufferText(const char* text, size_t length) : next_(text), end_(text + length) {}
    int peek() const { return next_ == end_ ? endOfText : static_cast<unsigned char>(*next_); }
    void skip() { ++next_; }

private:
    const char* next_;
    const char* end_;
};

class StreamText {
public:
    explicit StreamText(std::streambuf* buffer) : buffer_(buffer) {}
    int peek() const
    {
        if (!buffer_)
            return endOfText;
        const auto c = buffer_->sgetc();
        return std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof()) ? endOfText : c;
    }
    void skip() { buffer_->sbumpc(); }

private:
    std::streambuf* buffer_;
};

// White space, line ends included, may stand before every character, even inside a byte.
template <class Text>
int peekPastSpace(Text& text)
{
    int c = text.peek();
    while (isSpace(c)) {
        text.skip();
        c = text.peek();
    }
    return c;
}

// A character that is not a hexadecimal digit is left unread.
template <class Text>
bool readByte(Text& text, uint8_t& value)
{
    const int high = hexValue(peekPastSpace(text));
    if (high < 0)
        return false;
    text.skip();
    const int low = hexValue(peekPastSpace(text));
    if (low < 0)
        return false;
    text.skip();
    value = static_cast<uint8_t>(high << 4 | low);
    return true;
}

// Windows editors start UTF-8 text with a byte-order mark. False when the text only begins like
// one: its first byte is then no record start.
template <class Text>
bool skipByteOrderMark(Text& text)
{
    size_t matched = 0;
    for (const int expected : byteOrderMark) {
        if (text.peek() != expected)
            break;
        text.skip();
        ++matched;
    }
    return matched == 0 || matched == sizeof byteOrderMark / sizeof byteOrderMark[0];
}

std::string characterText(int c)
{
    if (c > ' ' && c < 0x7F)
        return std::string("'") + static_cast<char>(c) + "'";
    return "byte " + toHex(static_cast<uint32_t>(c), 2);
}

}  // namespace

void HexParser::addReceiver(std::shared_ptr<HexParserReceiver> receiver)
{
    receivers_.push_back(std::move(receiver));
}

void HexParser::setSourceName(std::string name)
{
    sourceName_ = std::move(name);
}

bool HexParser::parse(std::istream& in)
{
    StreamText text(in.rdbuf());
    return parseText(text);
}

bool HexParser::parse(const char* text, size_t length)
{
    BufferText buffer(text, length);
    return parseText(buffer);
}

void HexParser::report(unsigned recordNumber, const std::string& reason)
{
    error_ = sourceName_.empty() ? std::string() : sourceName_ + ": ";
    error_ += "Line " + std::to_string(recordNumber) + " " + reason;
    logStream() << error_ + "\n";
}

template <class Text>
bool HexParser::parseText(Text& text)
{
    error_.clear();
    unsigned recordNumber = 0;
    std::array<uint8_t, recordBufferSize> record{};
    if (!skipByteOrderMark(text)) {
        report(1, "Unexpected " + characterText(byteOrderMark[0]) + " where a record should start");
        return false;
    }
    // Joined files hold end-of-file records in the middle: only the last record must be one.
    bool lastWasEndOfFile = false;
    for (;;) {
        int mark = peekPastSpace(text);
        ++recordNumber;
        if (lastWasEndOfFile && isTrailerByte(mark)) {
            while (isTrailerByte(mark)) {
                text.skip();
                mark = peekPastSpace(text);
            }
            if (mark == endOfText)
                return true;
            report(recordNumber, "Unexpected " + characterText(mark) + " after the closing NUL or end-of-file character");
            return false;
        }
        if (mark == endOfText) {
            if (lastWasEndOfFile)
                return true;
            report(recordNumber, "No end-of-file record: the file is truncated");
            return false;
        }
        if (mark != ':') {
            report(recordNumber, "Unexpected " + characterText(mark) + " where a record should start");
            return false;
        }
        text.skip();
        // Short address and device records read their missing value bytes as zero.
        record.fill(0);
        if (!readByte(text, record[0])) {
            report(recordNumber, "Can't read record size");
            return false;
        }
        const uint8_t count = record[0];
        for (size_t i = 1; i < dataOffset + count; ++i) {
            if (!readByte(text, record[i])) {
                report(recordNumber, "Can't read data");
                return false;
            }
        }
        // An unreadable checksum counts as 0 and so fails the check, unless the record sums to 0:
        // then the character left unread is refused where the next record should start.
        uint8_t checksum = 0;
        if (!readByte(text, checksum))
            checksum = 0;
        uint8_t sum = 0;
        for (size_t i = 0; i < dataOffset + count; ++i)
            sum = static_cast<uint8_t>(sum + record[i]);
        if (static_cast<uint8_t>(checksum + sum) != 0) {
            report(recordNumber, "Checksum mismatch " + toHex(checksum, 1) + " != " +
                                     toHex(static_cast<uint8_t>(256 - sum), 1));
            return false;
        }

        const uint16_t address = be::getU16(&record[1]);
        const uint8_t* data = &record[dataOffset];
        lastWasEndOfFile = record[3] == 0x01;
        switch (record[3]) {
        case 0x00:
            for (auto& receiver : receivers_) {
                if (const RecordRefusal refusal = receiver->data(count, address, data)) {
                    report(recordNumber, *refusal);
                    return false;
                }
            }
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
}
