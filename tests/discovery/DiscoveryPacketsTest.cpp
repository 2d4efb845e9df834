/*
 * Pins the byte layout of the discovery query and the parsing of replies, without any socket.
 * Queries are compared whole against literal bytes. Replies run through a table of datagrams, well
 * formed and damaged, and the parsed fields are compared only where the row expects acceptance.
 */
#include "discovery/DiscoveryPackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the header by value, so the shared `header12` stays as it is. No NUL is added: a row that
// wants one puts it in `name` with an explicit length.
Bytes withName(Bytes bytes, const std::string& name)
{
    const size_t header = bytes.size();
    bytes.resize(header + name.size());
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
    return bytes;
}

// Magic, then serial number and address, both with the lowest byte first: 39 30 00 00 is 0x3039 =
// 12345, and 05 01 A8 C0 reads backwards as 192.168.1.5.
const Bytes header12 = {0xDA, 0xDA, 0xDA, 0xDA, 0x39, 0x30, 0x00, 0x00, 0x05, 0x01, 0xA8, 0xC0};

// Four magic bytes, four zero bytes and the NUL of the empty name make nine. A null name must give
// the same bytes.
TEST(DiscoveryQuery, EmptyNameIsTheNineByteQuery)
{
    EXPECT_EQ(buildDiscoveryQuery(""), (Bytes{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buildDiscoveryQuery(nullptr), buildDiscoveryQuery(""));
}

TEST(DiscoveryQuery, NameFollowsTheZeroWordWithItsNul)
{
    EXPECT_EQ(buildDiscoveryQuery("abc"), (Bytes{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 'a', 'b', 'c', 0}));
}

// `what` labels a failure. For a rejected datagram the last three fields are placeholders that are
// not compared.
struct ReplyCase {
    const char* what;
    Bytes datagram;
    bool accepted;
    uint32_t serial;
    std::string ip;
    std::string name;
};

class DiscoveryReplyParse : public testing::TestWithParam<ReplyCase> {};

TEST_P(DiscoveryReplyParse, ReadsOnlyWhatArrived)
{
    const ReplyCase& c = GetParam();
    // A copy on the heap of exactly the datagram's size, so a read past it is caught by ASan.
    std::vector<uint8_t> exact(c.datagram);
    DiscoveryReply reply;
    // An empty datagram is passed as a null pointer with length 0, so the parser has to check the
    // length before it reads.
    const bool accepted = parseDiscoveryReply(exact.empty() ? nullptr : exact.data(), exact.size(), reply);
    ASSERT_EQ(accepted, c.accepted) << c.what;
    if (!accepted)
        return;
    EXPECT_EQ(reply.serialNumber, c.serial) << c.what;
    EXPECT_EQ(reply.ipText, c.ip) << c.what;
    EXPECT_EQ(reply.name, c.name) << c.what;
}

// The rows sit on both sides of the 12-byte limit: the bare header is a valid reply with an empty
// name, one byte less is refused. A name ends at its first NUL or, without one, at the end of the
// datagram.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryReplyParse,
    testing::Values(
        ReplyCase{"name with NUL", withName(header12, std::string("ctl-7\0", 6)), true, 12345, "192.168.1.5", "ctl-7"},
        ReplyCase{"exactly the header", header12, true, 12345, "192.168.1.5", ""},
        ReplyCase{"name to the end without NUL", withName(header12, "open"), true, 12345, "192.168.1.5", "open"},
        ReplyCase{"bytes after the NUL", withName(header12, std::string("a\0junk", 6)), true, 12345, "192.168.1.5", "a"},
        ReplyCase{"largest serial and zero address",
                  Bytes{0xDA, 0xDA, 0xDA, 0xDA, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true, 4294967295u, "0.0.0.0", ""},
        ReplyCase{"UTF-8 name kept as bytes", withName(header12, "\xC3\xA9t\xC3\xA9"), true, 12345, "192.168.1.5",
                  "\xC3\xA9t\xC3\xA9"},
        ReplyCase{"wrong magic", withName(Bytes{0xDA, 0xDA, 0xDA, 0xDB, 1, 0, 0, 0, 1, 0, 0, 10}, "x"), false, 0, "", ""},
        ReplyCase{"the query itself", Bytes{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 0}, false, 0, "", ""},
        ReplyCase{"eleven bytes", Bytes(header12.begin(), header12.end() - 1), false, 0, "", ""},
        ReplyCase{"magic only", Bytes{0xDA, 0xDA, 0xDA, 0xDA}, false, 0, "", ""},
        ReplyCase{"empty", Bytes{}, false, 0, "", ""}));

}  // namespace
