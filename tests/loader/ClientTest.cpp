#include "link/AsioUdpDataChannel.h"
#include "loader/LoaderClient.h"
#include "loader/LoaderLink.h"
#include "tests/loader/LoaderAnswers.h"
#include "tests/support/LoaderTimeout.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedResponder.h"
#include "tests/support/Wine.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace loadertest;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::ScriptedResponder;
using Clock = std::chrono::steady_clock;

namespace {

// A send on a closed socket fails with the system's bad-descriptor error (EBADF, on Windows
// WSAEBADF), logged in the system's words with where the datagram was going.
std::string closedSocketError(uint16_t port)
{
    const boost::system::error_code error(boost::asio::error::bad_descriptor, boost::system::system_category());
    return "UDP send to 127.0.0.1 port " + std::to_string(port) + " failed: " + error.message();
}

// Under Wine every datagram passes through its server, tens of milliseconds on a busy machine.
const int answerTimeoutMs = testsupport::runningUnderWine() ? 500 : 150;

// An empty answer becomes an empty reply list, so {} in the tables below means that the responder
// stays silent, not that it sends an empty datagram.
std::vector<Reply> answerWith(const Bytes& answer)
{
    if (answer.empty())
        return {};
    return {{answer}};
}

// An M3 loader client over the pass channel to a scripted loopback responder.
class LoaderClientTest : public ::testing::Test {
protected:
    LoaderTimeout answerTimeout{answerTimeoutMs};

    void SetUp() override
    {
        link = std::make_unique<LoaderLink>("127.0.0.1", ExchangePolicy::singleShot(), responder.port());
        // Kept so that a test can close the socket underneath the client and make its sends fail.
        udp = link->udp();
        client = link->client(Core::M3);
    }
    // Request i as sent, without its CRC (which must hold).
    Bytes requestHead(size_t i)
    {
        // Index i needs i + 1 recorded requests. Waiting here covers calls that return before the
        // responder has recorded the datagram.
        EXPECT_TRUE(responder.waitForRequests(i + 1));
        const auto requests = responder.requests();
        // An empty result makes the caller's comparison fail in the ordinary way instead of
        // indexing past the end.
        if (requests.size() <= i)
            return {};
        const Bytes& request = requests[i];
        EXPECT_TRUE(checkCrc(request.data(), static_cast<int>(request.size())));
        return Bytes(request.begin(), request.end() - 2);
    }

    // The script ignores what was asked. A later call replaces it, which lets a test change the
    // answer between two operations.
    void answerEveryRequestWith(const Bytes& answer)
    {
        responder.setScript([answer](const Bytes&) { return answerWith(answer); });
    }

    ScriptedResponder responder;
    std::unique_ptr<LoaderLink> link;
    std::shared_ptr<AsioUdpDataChannel> udp;
    std::shared_ptr<LoaderClient> client;
};

}  // namespace

// ---- every status operation: request layout and a clean answer ----

struct StatusOpCase {
    const char* name;
    std::function<bool(LoaderClient&)> call;
    // Unused bytes are included as zeros, so stray data in a field the command does not use fails
    // the comparison.
    Bytes expectedHead;  // the request without its CRC
};

// size is the full datagram length, including the two CRC bytes that are left off here. head(5,
// 22, {{4, 0x00104000}}) gives 20 bytes: 0xDB, 5, two zeros, the address at offsets 4 to 7, then
// zeros.
Bytes head(uint8_t command, size_t size, std::vector<std::pair<size_t, uint32_t>> fields = {})
{
    Bytes bytes(size - 2, 0);
    bytes[0] = 0xDB;
    bytes[1] = command;
    for (auto [at, value] : fields)
        putU32(bytes, at, value);
    return bytes;
}

const uint8_t ramBytes[3] = {0xA1, 0xB2, 0xC3};

class StatusOperation : public LoaderClientTest, public ::testing::WithParamInterface<StatusOpCase> {};

TEST_P(StatusOperation, SendsItsRequestAndSucceedsOnCodeZero)
{
    answerEveryRequestWith(statusAnswer(0));
    LogCapture capture;
    EXPECT_TRUE(GetParam().call(*client));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "");
    // One call must produce one datagram; a repeated or additional request would be caught here
    // even if every answer was good.
    ASSERT_EQ(responder.requests().size(), 1u);
    const Bytes request = responder.requests().at(0);
    ASSERT_TRUE(checkCrc(request.data(), static_cast<int>(request.size())));
    EXPECT_EQ(Bytes(request.begin(), request.end() - 2), GetParam().expectedHead);
}

// Argument order and field order can differ: programFlash(0x8000, 0x13BFF0, 16) puts its second
// argument at offset 8, its first at 12 and the length at 16. The true given to startC28Core does
// not appear in the request; it governs how the client treats the answer.
INSTANTIATE_TEST_SUITE_P(
    Operations, StatusOperation,
    ::testing::Values(
        StatusOpCase{"beginRamWrite", [](LoaderClient& c) { return c.beginRamWrite(); }, head(0, 20)},
        StatusOpCase{"writeRam", [](LoaderClient& c) { return c.writeRam(0x20004000, ramBytes, 3); },
                     [] {
                         // 17 bytes are 12 of header, 3 of data and 2 of CRC. The address is at
                         // offset 4, the length at 8 and the data starts at 12, with no padding
                         // after an odd length.
                         Bytes b = head(1, 17, {{4, 0x20004000}, {8, 3}});
                         b[12] = 0xA1, b[13] = 0xB2, b[14] = 0xC3;
                         return b;
                     }()},
        StatusOpCase{"endRamWrite", [](LoaderClient& c) { return c.endRamWrite(); }, head(2, 20)},
        StatusOpCase{"initFlash", [](LoaderClient& c) { return c.initFlash(); }, head(4, 22)},
        StatusOpCase{"eraseSector", [](LoaderClient& c) { return c.eraseSector(0x00104000); }, head(5, 22, {{4, 0x00104000}})},
        StatusOpCase{"programFlash", [](LoaderClient& c) { return c.programFlash(0x8000, 0x13BFF0, 16); },
                     head(6, 22, {{8, 0x13BFF0}, {12, 0x8000}, {16, 16}})},
        StatusOpCase{"finishFlash", [](LoaderClient& c) { return c.finishFlash(); }, head(7, 22)},
        StatusOpCase{"disableWriteProtection", [](LoaderClient& c) { return c.disableWriteProtection(0); }, head(14, 20)},
        StatusOpCase{"resetC28Core", [](LoaderClient& c) { return c.resetC28Core(); }, head(20, 20)},
        StatusOpCase{"startC28Core", [](LoaderClient& c) { return c.startC28Core(5, true); }, head(19, 20, {{4, 5}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- status read failures ----

struct StatusReadCase {
    const char* name;
    Bytes answer;
    bool result;
    bool errorFlag;
    std::string log;
    std::string cause = {};   // what the client gives as the failure's cause
};

class StatusRead : public LoaderClientTest, public ::testing::WithParamInterface<StatusReadCase> {};

TEST_P(StatusRead, JudgesTheAnswer)
{
    answerEveryRequestWith(GetParam().answer);
    LogCapture capture;
    EXPECT_EQ(client->eraseSector(0x4000), GetParam().result);
    EXPECT_EQ(client->hasError(), GetParam().errorFlag);
    EXPECT_EQ(capture.str(), GetParam().log);
    EXPECT_EQ(client->takeFailureCause(), GetParam().cause);
    EXPECT_EQ(client->takeFailureCause(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StatusRead,
    ::testing::Values(
        StatusReadCase{"NoAnswer", {}, false, true, ""},
        StatusReadCase{"BadCrc", corrupted(statusAnswer(0)), false, true, "ERROR: CRC mismatch on recv error\n"},
        StatusReadCase{"OtherAnswerType", statusAnswer(0, 0, 'A'), false, true, "\nERROR : Unknown answer A\n"},
        StatusReadCase{"ErrorCode", statusAnswer(9, 0x00102000), true, true, "ERROR : ERR_FLASH_ERASE (00102000)\n",
                       "the loader answered ERR_FLASH_ERASE (00102000) to eraseSector 00004000"},
        StatusReadCase{"CodeWithZeroLowByte", statusAnswer(0x100), true, true, "ERROR : ERR_OK (00000000)\n",
                       "the loader answered ERR_OK (00000000) to eraseSector 00004000"},
        StatusReadCase{"TwoByteAnswerIsCodeZero", Bytes{0xFF, 0xFF}, true, false, ""},
        StatusReadCase{"OverLongAnswer", withCrc(Bytes(28, 0xFF)), false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderClientTest, StartC28CoreWithoutReportingIgnoresTheCode)
{
    // A non-zero code that would set the flag and be logged if the second argument were true; with
    // false it must leave no trace.
    answerEveryRequestWith(statusAnswer(8, 1));
    LogCapture capture;
    EXPECT_TRUE(client->startC28Core(0, false));
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(capture.str(), "");
}

TEST_F(LoaderClientTest, ErrorFlagIsSticky)
{
    answerEveryRequestWith(statusAnswer(12));
    // Returns true although code 12 came back, because the exchange itself worked. The clean
    // answer to the next operation does not clear the flag, so a caller may check once after a
    // series of operations.
    EXPECT_TRUE(client->initFlash());
    answerEveryRequestWith(statusAnswer(0));
    EXPECT_TRUE(client->finishFlash());
    EXPECT_TRUE(client->hasError());
}

TEST_F(LoaderClientTest, FailedSendStillWaitsForTheAnswer)
{
    udp->close();
    LogCapture capture;
    EXPECT_FALSE(client->endRamWrite());
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), closedSocketError(responder.port()) + "\n\nBuffer send error\n");
    EXPECT_EQ(client->takeFailureCause(), closedSocketError(responder.port()));
    capture.clear();
    EXPECT_FALSE(client->startProgram(0x1000));
    EXPECT_EQ(capture.str(), closedSocketError(responder.port()) + "\n\nBuffer send error\n");
    EXPECT_EQ(client->takeFailureCause(), closedSocketError(responder.port()));
}

TEST_F(LoaderClientTest, WriteRamSizeLimit)
{
    answerEveryRequestWith(statusAnswer(0));
    const Bytes data(1087, 0x5A);
    // 1087 bytes must be refused before anything is sent: the request count below stays at 1, from
    // the second call. The largest accepted size gives 12 + 1086 + 2 = 1100 bytes.
    EXPECT_FALSE(client->writeRam(0x8000, data.data(), 1087));
    EXPECT_TRUE(client->writeRam(0x8000, data.data(), 1086));
    ASSERT_TRUE(responder.waitForRequests(1));
    ASSERT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(responder.requests().at(0).size(), 1100u);
}

// A started program sends nothing back: the start waits only briefly for a refusal, never the
// answer time-out.
TEST_F(LoaderClientTest, StartProgramWaitsOnlyForARefusal)
{
    // Raises the answer time-out far above the fixture's, so a start that waited for a full answer
    // would take at least 5000 ms and fail the check below.
    LoaderTimeout longAnswers{5000};
    answerEveryRequestWith({});
    const auto start = Clock::now();
    EXPECT_TRUE(client->startProgram(0x00200030));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 5000);
    EXPECT_EQ(requestHead(0),
              head(3, 20, {{4, 0x00200030}}));
    EXPECT_FALSE(client->hasError());
}

TEST_F(LoaderClientTest, StartProgramRefusalIsReadAndReported)
{
    // A refusal makes startProgram return false, whereas the other status operations return true
    // on an error code. The second value is the address shown in brackets in the log.
    answerEveryRequestWith(statusAnswer(16, 0x00200030));
    LogCapture capture;
    EXPECT_FALSE(client->startProgram(0x00200030));
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "ERROR : ERR_INVALID_START_ADDRESS (00200030)\n");
}

TEST_F(LoaderClientTest, ReservedOperationThrows)
{
    try {
        client->reservedOperation();
        // Without this line the test would pass if the call returned normally, since the check
        // sits in the handler.
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "The method or operation is not implemented.");
    }
}

// ---- getCrc ----

struct CrcCase {
    const char* name;
    Bytes answer;
    uint16_t value;
    // Tells a genuine CRC of 0xFFFF from the 0xFFFF returned on failure; the value alone cannot.
    bool received;
    bool errorFlag;
    std::string log;
};

class CrcRead : public LoaderClientTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CrcRead, ReturnsValueAndWhetherItArrived)
{
    answerEveryRequestWith(GetParam().answer);
    LogCapture capture;
    EXPECT_EQ(client->getCrc(0x00200000, 1024), GetParam().value);
    EXPECT_EQ(client->lastCrcReceived(), GetParam().received);
    EXPECT_EQ(client->hasError(), GetParam().errorFlag);
    EXPECT_EQ(capture.str(), GetParam().log);
    ASSERT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(requestHead(0),
              head(8, 20, {{4, 0x00200000}, {8, 1024}}));
}

// RealFfff and NoAnswer return the same value and differ in the received flag. Unlike the status
// operations, a missing or damaged answer does not set the error flag here; a status answer with a
// non-zero code does, and its text is logged before the general message.
INSTANTIATE_TEST_SUITE_P(
    Answers, CrcRead,
    ::testing::Values(
        CrcCase{"Value", crcAnswer(0x1234), 0x1234, true, false, ""},
        CrcCase{"RealFfff", crcAnswer(0xFFFF), 0xFFFF, true, false, ""},
        CrcCase{"NoAnswer", {}, 0xFFFF, false, false, "ERROR: Can't recv crc\n"},
        CrcCase{"BadCrc", corrupted(crcAnswer(0x1234)), 0xFFFF, false, false,
                "ERROR: CRC mismatch on recv crc result\nERROR: Can't recv crc\n"},
        CrcCase{"StatusCodeZero", statusAnswer(0), 0xFFFF, false, false, "ERROR: Can't recv crc\n"},
        CrcCase{"StatusError", statusAnswer(13, 0x40), 0xFFFF, false, true,
                "ERROR : ERR_FLASH_PROGRAM_VERIFY (00000040)\nERROR: Can't recv crc\n"},
        CrcCase{"OtherType", statusAnswer(0, 0, 11), 0xFFFF, false, false, "ERROR: Can't recv crc\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderClientTest, LastCrcReceivedFollowsTheLatestCall)
{
    answerEveryRequestWith(crcAnswer(0xFFFF));
    EXPECT_EQ(client->getCrc(0, 16), 0xFFFF);
    EXPECT_TRUE(client->lastCrcReceived());
    answerEveryRequestWith({});
    // Silence gives the same return value as the real answer before it, but the received flag
    // falls back to false: it describes the latest call and is not sticky like the error flag.
    EXPECT_EQ(client->getCrc(0, 16), 0xFFFF);
    EXPECT_FALSE(client->lastCrcReceived());
}

// ---- getDeviceInfo ----

struct DeviceInfoCase {
    const char* name;
    Bytes answer;
    int devId;
    int modId;
    std::string description;
    bool errorFlag;
    std::string log;
};

class DeviceInfoRead : public LoaderClientTest, public ::testing::WithParamInterface<DeviceInfoCase> {};

TEST_P(DeviceInfoRead, FillsTheRecordWithinTheDatagram)
{
    answerEveryRequestWith(GetParam().answer);
    LogCapture capture;
    // This call takes its time limit as an argument, so the NoAnswer row ends after the same wait
    // as the other operations.
    const DeviceInfo info = client->getDeviceInfo(answerTimeoutMs);
    EXPECT_EQ(info.devId, GetParam().devId);
    // A device id of 255 means that no information was obtained. modId is not checked then, and
    // the 0 in those rows is just a filler.
    if (GetParam().devId != 255) {
        EXPECT_EQ(info.modId, GetParam().modId);
    }
    EXPECT_EQ(info.description, GetParam().description);
    EXPECT_EQ(client->hasError(), GetParam().errorFlag);
    EXPECT_EQ(capture.str(), GetParam().log);
    EXPECT_EQ(requestHead(0), head(10, 20));
}

const std::string text130(130, 'd');

// The text is as long as the smaller of the length field and what the datagram holds: 3 of
// "abcdef" gives "abc", and 1000 with ten letters present gives those ten. A text of 130
// characters still fits; with 140 the datagram is refused whole rather than cut. Silence, a wrong
// type and an over-long datagram leave no log line, so 255 is their sole sign.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceInfoRead,
    ::testing::Values(
        DeviceInfoCase{"Answer", deviceInfoAnswer(7, 2, "C28 loader 1.0", 14), 7, 2, "C28 loader 1.0", false, ""},
        DeviceInfoCase{"LengthFieldShorterThanText", deviceInfoAnswer(1, 1, "abcdef", 3), 1, 1, "abc", false, ""},
        DeviceInfoCase{"LengthFieldBeyondDatagram", deviceInfoAnswer(2, 1, "tenletters", 1000), 2, 1, "tenletters", false, ""},
        DeviceInfoCase{"FullBuffer", deviceInfoAnswer(2, 1, text130, 130), 2, 1, text130, false, ""},
        DeviceInfoCase{"NoAnswer", {}, 255, 0, "", false, ""},
        DeviceInfoCase{"BadCrc", corrupted(deviceInfoAnswer(7, 2, "x", 1)), 255, 0, "", false,
                       "ERROR: CRC mismatch on recv devid\n"},
        DeviceInfoCase{"StatusError", statusAnswer(4), 255, 0, "", true, "ERROR : ERR_INVALID_STATE (00000000)\n"},
        DeviceInfoCase{"OtherType", crcAnswer(7), 255, 0, "", false, ""},
        DeviceInfoCase{"OverLongDatagram", deviceInfoAnswer(7, 2, std::string(140, 'x'), 140), 255, 0, "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- readRam ----

struct RamCase {
    const char* name;
    Bytes answer;
    // The number of bytes requested, which also limits the copy when the answer holds more.
    uint32_t asked;
    bool result;
    size_t copied;
    std::string log;
};

class RamRead : public LoaderClientTest, public ::testing::WithParamInterface<RamCase> {};

const Bytes ram16{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST_P(RamRead, CopiesWithinTheAnswerAndTheRequest)
{
    answerEveryRequestWith(GetParam().answer);
    LogCapture capture;
    // Twice the largest amount asked for, so a write beyond the requested length lands in the 0xEE
    // bytes and is noticed.
    Bytes destination(32, 0xEE);
    EXPECT_EQ(client->readRam(0x8000, destination.data(), GetParam().asked), GetParam().result);
    Bytes expected(32, 0xEE);
    std::copy(ram16.begin(), ram16.begin() + GetParam().copied, expected.begin());
    EXPECT_EQ(destination, expected);
    EXPECT_EQ(capture.str(), GetParam().log);
    EXPECT_FALSE(client->hasError());
    EXPECT_EQ(requestHead(0),
              head(12, 20, {{4, 0x8000}, {8, GetParam().asked}}));
}

// An answer of 16 bytes to a request for 8 succeeds and copies 8. A length field of 20 with 16
// bytes present fails and copies nothing, where the device text would have been shortened: a
// partial memory image must not pass for a full one. Silence is logged with the same checksum
// message as a damaged answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, RamRead,
    ::testing::Values(
        RamCase{"Data", ramDataAnswer(ram16, 16), 16, true, 16, ""},
        RamCase{"MoreThanAsked", ramDataAnswer(ram16, 16), 8, true, 8, ""},
        RamCase{"LengthFieldBeyondDatagram", ramDataAnswer(ram16, 20), 16, false, 0,
                "ERROR: RAM data length mismatch on ram read: data=20, received=16\n"},
        RamCase{"BadCrc", corrupted(ramDataAnswer(ram16, 16)), 16, false, 0, "ERROR: Checksum mismatch on ram read\n"},
        RamCase{"NoAnswer", {}, 16, false, 0, "ERROR: Checksum mismatch on ram read\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty read needs no destination: nothing is copied, not even to a null pointer.
TEST_F(LoaderClientTest, EmptyRamReadNeedsNoDestination)
{
    answerEveryRequestWith(ramDataAnswer({}, 0));
    EXPECT_TRUE(client->readRam(0x8000, nullptr, 0));
}

// ---- stale answers are never matched to a later request ----

TEST_F(LoaderClientTest, LateCrcAnswerIsDiscardedNotReadAsTheNextOne)
{
    // The first range is answered only after the client gave up; the second at once.
    responder.setScript([](const Bytes& request) {
        // The address at offset 4 identifies the request. The first answer is held back 100 ms
        // beyond the client's time-out, so it arrives when nobody is waiting for it.
        if (getU32(request, 4) == 0x1000)
            return std::vector<Reply>{{crcAnswer(0x1111), answerTimeoutMs + 100}};
        return std::vector<Reply>{{crcAnswer(0x2222)}};
    });
    LogCapture capture;
    EXPECT_EQ(client->getCrc(0x1000, 16), 0xFFFF);
    EXPECT_FALSE(client->lastCrcReceived());
    // The late answer has to be sent before the second request starts. Otherwise it could arrive
    // after the client has emptied its queue and be read as the second result, 0x1111 instead of
    // 0x2222.
    ASSERT_TRUE(responder.waitForSent(1));
    EXPECT_EQ(client->getCrc(0x2000, 16), 0x2222);
    EXPECT_TRUE(client->lastCrcReceived());
    EXPECT_EQ(capture.str(), "ERROR: Can't recv crc\nDiscarded 1 stale datagram(s)\n");
}

TEST_F(LoaderClientTest, DuplicatedStatusAnswerDoesNotAnswerTheNextRequest)
{
    // A duplicated "sector erased" must not pass for the answer to the write that follows.
    responder.setScript([](const Bytes& request) {
        // Byte 1 is the command, and 5 is the sector erase. The other answer is delayed by 50 ms,
        // so a duplicate still in the queue would be read first.
        if (request[1] == 5)
            return std::vector<Reply>{{statusAnswer(0)}, {statusAnswer(0)}};
        return std::vector<Reply>{{statusAnswer(15, 0x00102000), 50}};
    });
    EXPECT_TRUE(client->eraseSector(0x4000));
    // Both copies must be out before the next request, so that the second one is there to be
    // discarded.
    ASSERT_TRUE(responder.waitForSent(2));
    LogCapture capture;
    EXPECT_TRUE(client->endRamWrite());
    // The flag is what proves the point: endRamWrite returns true for either answer, but only the
    // real one carries code 15.
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "Discarded 1 stale datagram(s)\nERROR : ERR_WRITE_PROTECTED (00102000)\n");
}

// ---- the same client through the relay to the C28 loader ----

class C28LoaderClientTest : public ::testing::Test {
protected:
    LoaderTimeout answerTimeout{answerTimeoutMs};

    void SetUp() override
    {
        link = std::make_unique<LoaderLink>("127.0.0.1", ExchangePolicy::singleShot(), responder.port());
        // The same client class is used; asking the link for this core is what puts the relay
        // between it and the responder.
        client = link->client(Core::C28);
    }
    ScriptedResponder responder;
    std::unique_ptr<LoaderLink> link;
    std::shared_ptr<LoaderClient> client;
};

TEST_F(C28LoaderClientTest, InnerRequestsAndAnswersPassTheRelay)
{
    // Each request is unwrapped, answered by its inner command and the answer wrapped again, so
    // the client sees a relay that works.
    responder.setScript([](const Bytes& relay) {
        const Bytes inner = unrelayed(relay);
        switch (inner[1]) {
        case 8:
            // Echoes the low 16 bits of the requested address as the CRC. Asking for 0xBEEF must
            // return 0xBEEF, which shows that both directions pass the relay unaltered.
            return answerWith(relayed(crcAnswer(static_cast<uint16_t>(getU32(inner, 4)))));
        case 10:
            return answerWith(relayed(deviceInfoAnswer(1, 3, "C28", 3)));
        default:
            return answerWith(relayed(statusAnswer(0)));
        }
    });
    EXPECT_TRUE(client->programFlash(0x8000, 0x13BFF0, 16));
    EXPECT_EQ(client->getCrc(0xBEEF, 16), 0xBEEF);
    const DeviceInfo info = client->getDeviceInfo(answerTimeoutMs);
    EXPECT_EQ(info.devId, 1);
    EXPECT_EQ(info.modId, 3);
    EXPECT_EQ(info.description, "C28");
    EXPECT_FALSE(client->hasError());
    const Bytes first = responder.requests().at(0);
    EXPECT_EQ(first[0], 0xDB);
    // 17 is the command of the outer relay request. The programFlash request inside it keeps its
    // direct form: 22 bytes with its own CRC and the second argument at offset 8.
    EXPECT_EQ(first[1], 17);
    EXPECT_EQ(unrelayed(first).size(), 22u);
    EXPECT_EQ(getU32(unrelayed(first), 8), 0x13BFF0u);
}

TEST_F(C28LoaderClientTest, RelayErrorFailsTheOperation)
{
    responder.setScript([](const Bytes&) {
        // Sent without the relay wrapping, so it is an error of the relay itself and not the inner
        // loader's answer. The operation therefore returns false, where a wrapped error code would
        // count as an answer received.
        Bytes error = statusAnswer(19, 0x8000);
        return answerWith(error);
    });
    LogCapture capture;
    EXPECT_FALSE(client->eraseSector(0x8000));
    EXPECT_TRUE(client->hasError());
    EXPECT_EQ(capture.str(), "Error receiving data: ERR_IPC_NO_READ(00008000)\n");
}

TEST_F(C28LoaderClientTest, StaleRelayAnswerIsDiscarded)
{
    responder.setScript([](const Bytes& relay) {
        const Bytes inner = unrelayed(relay);
        // The inner request keeps the address at offset 4, so the script can hold back the answer
        // for address 1 and give the one for address 2 at once.
        if (getU32(inner, 4) == 1)
            return std::vector<Reply>{{relayed(crcAnswer(0x1111)), answerTimeoutMs + 100}};
        return answerWith(relayed(crcAnswer(0x2222)));
    });
    LogCapture capture;
    EXPECT_EQ(client->getCrc(1, 16), 0xFFFF);
    // As on the direct path, the held-back answer must be sent before the next request, or it
    // could not be discarded first.
    ASSERT_TRUE(responder.waitForSent(1));
    EXPECT_EQ(client->getCrc(2, 16), 0x2222);
    // A time-out through the relay logs "CRC error" ahead of the message that the direct client
    // gives alone. The discard line belongs to the second call.
    EXPECT_EQ(capture.str(), "CRC error\nERROR: Can't recv crc\nDiscarded 1 stale datagram(s)\n");
}
