/*
 * Walks the bytes once and copies, doubles or escapes what it finds. ASCII is decided byte by
 * byte; anything higher must start a well-formed UTF-8 sequence, which is then copied whole unless
 * it is a C1 control.
 */
#include "log/PrintableText.h"

#include <cstdio>

namespace {

void escapeByte(std::string& out, unsigned char byte)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// Length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t sequenceLength(const std::string& text, size_t at)
{
    // Bytes are read as unsigned, because a plain char may be negative from 0x80 up and would fail
    // the range tests.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they are not accepted as leads.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range is narrowed for some leads: after E0 or F0 it excludes overlong
        // forms, after ED the surrogates (U+D800 to U+DFFF), after F4 anything above U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // Checked before any following byte is read, so a sequence cut off by the end of the text
    // counts as malformed.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string printableText(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[at]);
        if (byte < 0x80) {
            // Doubling keeps a backslash the text already had distinct from one that starts an
            // escape.
            if (byte == '\\')
                out += "\\\\";
            else if (byte < 0x20 || byte == 0x7F)
                escapeByte(out, byte);
            else
                out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const size_t length = sequenceLength(utf8, at);
        // Only one byte is consumed, so reading resumes at the next: E2 82 41 becomes "\xe2\x82A".
        if (length == 0) {
            escapeByte(out, byte);
            ++at;
            continue;
        }
        // U+0080..U+009F, the C1 controls (CSI among them), are two bytes: C2 80..C2 9F.
        if (byte == 0xC2 && static_cast<unsigned char>(utf8[at + 1]) <= 0x9F) {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(utf8[at + 1]));
            out += escaped;
        } else {
            out.append(utf8, at, length);
        }
        at += length;
    }
    return out;
}
