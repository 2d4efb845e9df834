// Application mode: the programming-mode datagrams, the HTTP loader start and discovery,
// with plain sockets on the simulator's loopback address.

#include "tests/sim/SimFixture.h"

#include <boost/asio.hpp>

#include <thread>

using namespace simtest;
namespace asio = boost::asio;

namespace {

// Drives the simulator from outside over TCP and UDP and checks what it answers and which mode it
// ends up in. The loader start is an HTTP GET that is refused until the programming-mode datagrams
// have arrived in order, so tests call sendProgrammingMode before the request they expect to
// succeed. The device id read through m3 then tells the application (255) from the loader (2).
// Discovery is tested separately, by a UDP query whose replies are collected for a fixed time.
std::string httpExchange(const std::string& address, const std::string& request)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(address), Simulator::unprivilegedHttpPort});
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code error;
    std::array<char, 512> chunk{};
    while (!error) {
        // The overload with an error code makes the peer's close end the loop instead of throwing.
        // The bytes are appended before the error is tested, so the reply is complete once the
        // connection closes.
        const size_t n = socket.read_some(asio::buffer(chunk), error);
        response.append(chunk.data(), n);
    }
    return response;
}

std::string getRequest(const std::string& path, const std::string& host)
{
    // Connection: close matters because httpExchange reads until the other side closes.
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

void sendProgrammingMode(const std::string& address, std::vector<int> order = {0, 1, 2})
{
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::v4());
    for (int step : order)
        socket.send_to(asio::buffer(wire::programmingModeSequence[size_t(step)]),
                       {asio::ip::make_address(address), wire::programmingModePort});
    // UDP gives no acknowledgement, so this pause lets the simulator take in the datagrams before
    // a request follows on another socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

TEST_F(SimFixture, LoaderStartsOnlyAfterTheProgrammingModeSequence)
{
    startSim({"--loader-delay-ms", "50"}, true);
    EXPECT_EQ(httpExchange(address, getRequest(wire::loaderStartPath, address)).substr(0, 12), "HTTP/1.1 403");
    // The same three datagrams with the last two swapped must not unlock the loader.
    sendProgrammingMode(address, {0, 2, 1});
    EXPECT_EQ(httpExchange(address, getRequest(wire::loaderStartPath, address)).substr(0, 12), "HTTP/1.1 403");
    EXPECT_EQ(m3->getDeviceInfo(300).devId, 255) << "still in the application";

    sendProgrammingMode(address);
    EXPECT_EQ(httpExchange(address, getRequest(wire::loaderStartPath, address)).substr(0, 12), "HTTP/1.1 200");
    // Waits well past the 50 ms loader delay set above, so the mode change is over before the
    // device is asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(m3->getDeviceInfo(500).devId, 2);
    sim->stop();
    EXPECT_EQ(state()["mode"].toString(), "loader");
}

TEST_F(SimFixture, HttpRefusesOtherPathsAndBadRequestsWithoutHarm)
{
    startSim({}, true);
    EXPECT_EQ(httpExchange(address, getRequest("/index.html", address)).substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(httpExchange(address, "garbage\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
    EXPECT_EQ(httpExchange(address, "POST /cgi-bin/firmware HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
    EXPECT_EQ(httpExchange(address, "GET /cgi-bin/firmware HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n").substr(0, 12),
              "HTTP/1.1 431");
    // The normal start must still work after the four refused requests.
    sendProgrammingMode(address);
    EXPECT_EQ(httpExchange(address, getRequest(wire::loaderStartPath, address)).substr(0, 12), "HTTP/1.1 200");
}

TEST_F(SimFixture, NoLoaderFaultKeepsTheApplicationRunning)
{
    startSim({"--no-loader", "--loader-delay-ms", "10"}, true);
    sendProgrammingMode(address);
    EXPECT_EQ(httpExchange(address, getRequest(wire::loaderStartPath, address)).substr(0, 12), "HTTP/1.1 200");
    // Ten times the configured delay, so a loader that did start would show by now. The 200 above
    // means the request was accepted, not that the mode changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m3->getDeviceInfo(500).devId, 255);
    sim->stop();
    EXPECT_EQ(state()["mode"].toString(), "application");
}

class DiscoveryTest : public SimFixture {
protected:
    // Queries from a socket on port 11101 of a loopback address next to the simulator's.
    std::vector<std::vector<uint8_t>> query(const std::string& name, int waitMs = 300)
    {
        asio::io_context io;
        asio::ip::udp::socket socket(io, asio::ip::udp::v4());
        const auto simAddress = asio::ip::make_address_v4(address);
        const auto own = asio::ip::address_v4(simAddress.to_uint() ^ 0x80);
        socket.bind({own, wire::discoveryReplyPort});
        std::vector<uint8_t> packet{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0};
        packet.insert(packet.end(), name.begin(), name.end());
        packet.push_back(0);
        socket.send_to(asio::buffer(packet), {simAddress, wire::discoveryQueryPort});
        std::vector<std::vector<uint8_t>> replies;
        // Non-blocking receive lets the loop honour the deadline when nothing arrives. It runs for
        // the whole wait even after a reply, so a second reply would be counted too.
        socket.non_blocking(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::array<uint8_t, 100> buffer{};
            boost::system::error_code error;
            const size_t n = socket.receive(asio::buffer(buffer), 0, error);
            if (!error)
                replies.emplace_back(buffer.begin(), buffer.begin() + long(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return replies;
    }
};

TEST_F(DiscoveryTest, RepliesWithSerialAddressAndNameWhenTheNameFits)
{
    startSim({"--serial", "12345", "--name", "Pump hall"}, true);
    const auto replies = query("");
    ASSERT_EQ(replies.size(), 1u);
    const std::vector<uint8_t>& r = replies[0];
    const auto ip = asio::ip::make_address_v4(address).to_bytes();
    // Serial and address are both little-endian: 12345 is 0x3039, sent as 39 30 00 00, and the
    // address bytes go last octet first. The name ends in a zero byte.
    const std::vector<uint8_t> expected{0xDA, 0xDA, 0xDA, 0xDA, 0x39, 0x30, 0x00, 0x00, ip[3], ip[2], ip[1], ip[0],
                                        'P', 'u', 'm', 'p', ' ', 'h', 'a', 'l', 'l', 0};
    EXPECT_EQ(r, expected);
    EXPECT_EQ(query("Pump hall").size(), 1u);
    EXPECT_TRUE(query("Boiler").empty());
}

TEST_F(DiscoveryTest, LoaderModeDoesNotAnswer)
{
    startSim();
    // Silence is established only after the full 300 ms wait.
    EXPECT_TRUE(query("").empty());
}
