#include "log/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PrintableCase {
    std::string sent;
    std::string shown;
};

class PrintableText : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableText, DeviceTextCannotSteerATerminal)
{
    EXPECT_EQ(printableText(GetParam().sent), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableText,
    ::testing::Values(PrintableCase{"Concerto M3 loader", "Concerto M3 loader"},
                      PrintableCase{"", ""},
                      // Retitles an xterm, then clears the screen.
                      PrintableCase{"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
                      PrintableCase{"line\r\nnext\ttab\x7f", "line\\x0d\\x0anext\\x09tab\\x7f"},
                      PrintableCase{std::string("nul\0after", 9), "nul\\x00after"},
                      PrintableCase{"back\\slash", "back\\\\slash"},
                      // U+009B, the one-character CSI, and U+0085 in UTF-8.
                      PrintableCase{"\xC2\x9B" "2J \xC2\x85", "\\u009b2J \\u0085"},
                      PrintableCase{"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
                      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
                      PrintableCase{"a\x9B" "b", "a\\x9bb"},
                      PrintableCase{"\xE2\x82", "\\xe2\\x82"},
                      PrintableCase{"\xC0\xAF", "\\xc0\\xaf"},
                      PrintableCase{"\xED\xA0\x80", "\\xed\\xa0\\x80"}));

}  // namespace
