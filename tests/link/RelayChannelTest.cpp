/*
 * Sends inner packets through a chain of three channels to a scripted responder on the loopback
 * address and checks both directions byte by byte. On the way out the packet gains an 8-byte
 * header and a CRC; on the way back the same frame is checked and stripped, or dropped with a log
 * line. The helpers build the answers, and the fixture opens the chain for each test. A script
 * must be set before the send that triggers it, and tests that expect an answer wait until the
 * responder has sent it before they receive or discard.
 */
#include "link/AsioUdpDataChannel.h"
#include "link/C28DatagramChannel.h"
#include "link/PassDatagramChannel.h"
#include "wire/Crc16.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedResponder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::ScriptedResponder;

namespace {

// Grows the packet by two bytes first, because appendCrc is given the total size with the room for
// the CRC included.
Bytes withCrc(Bytes bytes)
{
    bytes.resize(bytes.size() + 2);
    appendCrc(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Low byte first: 20 becomes 14 00 00 00. The four bytes must already exist, as nothing is resized
// here.
void putU32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Counts up from first and wraps after 255, so a shifted or swapped byte shows in a comparison.
Bytes innerPacket(size_t n, uint8_t first)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A relay answer: signature, type, the word at offset 4, then the body, CRC last.
Bytes relayAnswer(uint8_t signature, uint8_t type, uint32_t word, const Bytes& body)
{
    // Bytes 2 and 3 stay zero. A 20-byte body gives 8 + 20 + 2 = 30 bytes in total.
    Bytes bytes(8, 0);
    bytes[0] = signature;
    bytes[1] = type;
    putU32(bytes, 4, word);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return withCrc(bytes);
}

// The argument fills the first four of ten bytes and the rest stay zero.
Bytes errorBody(uint32_t argument)
{
    Bytes body(10, 0);
    putU32(body, 0, argument);
    return body;
}

// The responder is declared first: it has its port before SetUp builds the channels and is
// destroyed after the fixture's pointers to them.
class RelayChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        udp = std::make_shared<AsioUdpDataChannel>("127.0.0.1", responder.port());
        pass = std::make_shared<PassDatagramChannel>(udp);
        c28 = std::make_shared<C28DatagramChannel>(pass);
        // Opening the outermost channel is the one open call, so it has to reach the UDP channel
        // at the bottom.
        ASSERT_TRUE(c28->open());
    }

    ScriptedResponder responder;
    std::shared_ptr<AsioUdpDataChannel> udp;
    std::shared_ptr<PassDatagramChannel> pass;
    std::shared_ptr<C28DatagramChannel> c28;
};

}  // namespace

TEST_F(RelayChannel, NamesOfTheChain)
{
    EXPECT_EQ(pass->name(), "AsioUdpChannel_pass");
    EXPECT_EQ(c28->name(), "C28 Datagram Channel (AsioUdpChannel_pass)");
}

TEST_F(RelayChannel, SendWrapsTheInnerPacket)
{
    const Bytes inner = innerPacket(20, 0x30);
    ASSERT_TRUE(c28->send(inner.data(), 20));
    ASSERT_TRUE(responder.waitForRequests(1));
    const Bytes relay = responder.requests().at(0);
    ASSERT_EQ(relay.size(), 30u);
    // Signature, type, two zero bytes, then the inner length 20 as a little-endian word.
    EXPECT_EQ(Bytes(relay.begin(), relay.begin() + 8), (Bytes{0xDB, 0x11, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(relay.begin() + 8, relay.begin() + 28), inner);
    EXPECT_TRUE(checkCrc(relay.data(), 30));
}

TEST_F(RelayChannel, LargestRamWriteBecomesAn1110ByteRelay)
{
    const Bytes inner = innerPacket(1100, 0);
    ASSERT_TRUE(c28->send(inner.data(), 1100));
    ASSERT_TRUE(responder.waitForRequests(1));
    const Bytes relay = responder.requests().at(0);
    ASSERT_EQ(relay.size(), 1110u);
    // 1100 is 0x044C, so the length needs its second byte: 0x4C | 0x04 << 8.
    EXPECT_EQ(relay[4] | relay[5] << 8, 1100);
    EXPECT_TRUE(checkCrc(relay.data(), 1110));
}

// A result of 0 stands for all the refusals alike, so the exact log text is what tells them apart.
struct RelayCase {
    const char* name;
    Bytes answer;  // empty: no answer at all
    int capacity;
    int expected;
    std::string log;
};

class RelayReceive : public RelayChannel, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayReceive, UnwrapsOrLogsWhyNot)
{
    const RelayCase& c = GetParam();
    if (!c.answer.empty())
        responder.setScript([&](const Bytes&) { return std::vector<Reply>{{c.answer}}; });
    const Bytes request = innerPacket(20, 0);
    ASSERT_TRUE(c28->send(request.data(), 20));
    // Without this wait the receive could start before the answer is out.
    if (!c.answer.empty()) {
        ASSERT_TRUE(responder.waitForSent(1));
    }

    // Starts after the send, so it holds just what the receive logs.
    LogCapture capture;
    // The 16 extra bytes and the 0xEE pattern reveal a write past the capacity.
    Bytes buffer(static_cast<size_t>(c.capacity) + 16, 0xEE);
    // The answer already waits in the socket; the long wait only spares a slow machine (or
    // Wine) a false time-out.
    const int timeoutMs = c.answer.empty() ? 150 : 2000;
    EXPECT_EQ(c28->receive(buffer.data(), c.capacity, timeoutMs), c.expected);
    EXPECT_EQ(capture.str(), c.log);
    // After a refusal the whole buffer must be untouched. After a success only the body, taken
    // from offset 8 of the answer, may have replaced the pattern.
    Bytes expected(buffer.size(), 0xEE);
    if (c.expected > 0)
        std::copy(c.answer.begin() + 8, c.answer.begin() + 8 + c.expected, expected.begin());
    EXPECT_EQ(buffer, expected);
}

const Bytes inner20 = innerPacket(20, 0x40);

// The length field must equal the datagram size less 10, so 30 bytes with a field of 21 are
// refused. 0xFFFFFFF0 read as a signed number would be -16 and slip under a capacity of 20, hence
// the unsigned value in the log. Four bytes are too few to hold the field, which is then logged as
// 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayReceive,
    ::testing::Values(
        RelayCase{"RelayedAnswer", relayAnswer(0xDA, 18, 20, inner20), 20, 20, ""},
        RelayCase{"RelayedAnswerIntoLargerBuffer", relayAnswer(0xDA, 18, 20, inner20), 148, 20, ""},
        RelayCase{"SizeMismatch", relayAnswer(0xDA, 18, 21, inner20), 20, 0, "Packet size mismatch: packet=30, data=21\n"},
        RelayCase{"HugeLengthField", relayAnswer(0xDA, 18, 0xFFFFFFF0, inner20), 20, 0,
                  "Packet size mismatch: packet=30, data=4294967280\n"},
        RelayCase{"ShorterThanRelayHeader", withCrc({0xDA, 18}), 20, 0, "Packet size mismatch: packet=4, data=0\n"},
        RelayCase{"LongerThanCallerBuffer", relayAnswer(0xDA, 18, 30, innerPacket(30, 1)), 20, 0,
                  "Relayed answer too long: data=30, capacity=20\n"},
        RelayCase{"BadCrc",
                  [] {
                      Bytes b = relayAnswer(0xDA, 18, 20, inner20);
                      // Changed after the CRC was computed, so header and length still fit and the
                      // CRC alone is wrong.
                      b[10] ^= 1;
                      return b;
                  }(),
                  20, 0, "CRC error\n"},
        RelayCase{"NoAnswer", {}, 20, 0, "CRC error\n"},
        RelayCase{"RequestSignatureInstead", relayAnswer(0xDB, 18, 20, inner20), 20, 0, "Unknown packet"},
        RelayCase{"RelayError", relayAnswer(0xDA, 0xFF, 9, errorBody(0x00102000)), 20, 0,
                  "Error receiving data: ERR_FLASH_ERASE(00102000)\n"},
        RelayCase{"RelayErrorWithCodeZero", relayAnswer(0xDA, 0xFF, 0x100, errorBody(0)), 20, 0,
                  "Error receiving data: ERR_OK(00000000)\n"},
        RelayCase{"UnknownAnswerType", relayAnswer(0xDA, 0x13, 20, inner20), 20, 0, "Unknown C28 answer 13\n"},
        RelayCase{"OverLongDatagram", relayAnswer(0xDA, 18, 1500, innerPacket(1500, 0)), 1500, 0, "CRC error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty relayed answer needs no buffer: nothing is copied, not even from a null pointer.
TEST_F(RelayChannel, EmptyRelayedAnswerNeedsNoBuffer)
{
    // Header and CRC alone, 10 bytes. As refusals also return 0, the empty log is what proves this
    // answer was accepted.
    responder.setScript([&](const Bytes&) { return std::vector<Reply>{{relayAnswer(0xDA, 18, 0, {})}}; });
    const Bytes request = innerPacket(20, 0);
    ASSERT_TRUE(c28->send(request.data(), 20));
    ASSERT_TRUE(responder.waitForSent(1));
    LogCapture capture;
    EXPECT_EQ(c28->receive(nullptr, 0, 150), 0);
    EXPECT_EQ(capture.str(), "");
}

// One request draws two answers, and both must have been sent before the discard or the count
// could fall short.
TEST_F(RelayChannel, DiscardPendingReachesTheSocket)
{
    responder.setScript([](const Bytes&) {
        return std::vector<Reply>{{relayAnswer(0xDA, 18, 20, inner20)}, {relayAnswer(0xDA, 18, 20, inner20)}};
    });
    const Bytes request = innerPacket(20, 0);
    ASSERT_TRUE(c28->send(request.data(), 20));
    ASSERT_TRUE(responder.waitForSent(2));
    EXPECT_EQ(c28->discardPending(), 2);
    // Asked one layer further down, the count is 0: the first call emptied the socket itself.
    EXPECT_EQ(pass->discardPending(), 0);
}
