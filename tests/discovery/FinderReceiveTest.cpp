// The finder over real sockets on loopback, in a network namespace of its own (see CMakeLists):
// replies are sent to 127.0.0.1:11101, queries are caught on UDP 11100.
#include "discovery/QBrenlowDeviceFinder.h"
#include "log/LogStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// An upper limit, not a delay: the waits end as soon as the expected data arrives.
constexpr int reportTimeoutMs = 3000;

using Bytes = std::vector<uint8_t>;

// Holds the fields as text in the order of the `deviceFound` arguments: serial, name, address. The
// comparison and the stream operator let gtest compare whole lists and print them readably on a
// mismatch.
struct Report {
    std::string serial, name, ip;
    bool operator==(const Report& o) const { return serial == o.serial && name == o.name && ip == o.ip; }
};

std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.serial << ", " << r.name << ", " << r.ip << "}";
}

// The address is given in reading order and stored reversed, like the serial number with its
// lowest byte first. For 12345 the serial bytes are 39 30 00 00.
Bytes reply(uint32_t serial, uint8_t a, uint8_t b, uint8_t c, uint8_t d, const std::string& name, bool nul = true)
{
    const uint8_t header[12] = {0xDA, 0xDA, 0xDA, 0xDA, uint8_t(serial), uint8_t(serial >> 8),
                                uint8_t(serial >> 16), uint8_t(serial >> 24), d, c, b, a};
    // The vector starts out zeroed, so the extra byte already is the NUL. "ctl-a" gives 12 + 5 + 1
    // = 18 bytes.
    Bytes bytes(12 + name.size() + (nul ? 1 : 0), 0);
    std::copy(header, header + 12, bytes.begin());
    std::copy(name.begin(), name.end(), bytes.begin() + 12);
    return bytes;
}

// Owns its descriptor and closes it at the end of the scope, which frees the port for the next
// test.
class UdpSocket {
public:
    explicit UdpSocket(uint16_t bindPort = 0) : fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(bindPort);
        // Port 0 lets the system choose one. A failed bind is only recorded, because one test
        // expects it to fail.
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~UdpSocket() { ::close(fd); }
    void sendTo(const Bytes& bytes, uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Leaves `sendTo` alone on failure, not the calling test, but the test is still marked as
        // failed.
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Empty on a timeout or an error, so a query that never came shows up as a mismatch with the
    // expected bytes.
    Bytes receive(int timeoutMs)
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) <= 0)
            return {};
        Bytes bytes(2048);
        const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    }
    int fd;
    bool bound = false;
};

// Each test gets a new finder, which takes port 11101 in `SetUp`, so these tests cannot run side
// by side in one network namespace.
class Finder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(finder.init());
        QObject::connect(&finder, &QBrenlowDeviceFinder::deviceFound, &finder,
                         [this](const QString& serial, const QString& name, const QString& ip) {
                             reports.push_back({serial.toStdString(), name.toStdString(), ip.toStdString()});
                         });
    }

    // Sends the datagrams, then a marker reply; once the marker is reported, every datagram
    // before it has been handled (loopback keeps the order).
    std::vector<Report> exchange(const std::vector<Bytes>& datagrams)
    {
        reports.clear();
        ++markerCount;
        for (const auto& d : datagrams)
            peer.sendTo(d, 11101);
        const std::string markerIp = "10.255.255." + std::to_string(markerCount);
        peer.sendTo(reply(999, 10, 255, 255, uint8_t(markerCount), "marker"), 11101);
        QElapsedTimer timer;
        timer.start();
        // Reports arrive through the Qt event loop, which runs only while this loop drives it. The
        // last report is compared because the marker was sent last.
        while (timer.elapsed() < reportTimeoutMs && (reports.empty() || reports.back().ip != markerIp))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(reports.empty()) << "marker never reported";
        // The marker is removed, so the caller compares only the reports of its own datagrams.
        if (!reports.empty() && reports.back().ip == markerIp)
            reports.pop_back();
        return reports;
    }

    QBrenlowDeviceFinder finder;
    UdpSocket peer;
    std::vector<Report> reports;
    int markerCount = 0;
};

// No search is started here: after `init` alone the finder already reports replies.
TEST_F(Finder, RepliesAreParsedAndCheckedAsTheyArrive)
{
    const std::string long48 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";
    // 12 + 48 = 60 bytes without a NUL. The expected name has 38 characters, so the finder takes
    // no more than the first 12 + 38 = 50 bytes of a datagram.
    const Bytes sixty = reply(4, 10, 0, 0, 4, long48, false);
    ASSERT_EQ(sixty.size(), 60u);
    Bytes wrongMagic = reply(5, 10, 0, 0, 5, "bad");
    wrongMagic[3] = 0xDB;
    Bytes shortReply = reply(6, 10, 0, 0, 6, "");
    // One byte short of the 12-byte header, so no complete address is left to report.
    shortReply.resize(11);

    const auto got = exchange({reply(12345, 192, 168, 1, 5, "ctl-a"), reply(2, 10, 0, 0, 2, "", false), sixty,
                               wrongMagic, shortReply, Bytes{0xDA, 0xDA}, reply(7, 10, 0, 0, 7, "\xC3\xA9t\xC3\xA9")});
    // The three damaged datagrams leave no gap or empty entry, and the reply after them is still
    // reported. The accented name must survive the way through QString unchanged.
    EXPECT_EQ(got, (std::vector<Report>{{"12345", "ctl-a", "192.168.1.5"},
                                        {"2", "", "10.0.0.2"},
                                        {"4", long48.substr(0, 38), "10.0.0.4"},
                                        {"7", "\xC3\xA9t\xC3\xA9", "10.0.0.7"}}));
}

TEST_F(Finder, EachAddressOncePerSearch)
{
    const Bytes first = reply(100, 10, 0, 0, 1, "one");
    const Bytes sameAddressOtherSerial = reply(101, 10, 0, 0, 1, "other");
    EXPECT_EQ(exchange({first, first, sameAddressOtherSerial}),
              (std::vector<Report>{{"100", "one", "10.0.0.1"}}));
    EXPECT_TRUE(exchange({first}).empty()) << "still the same search";

    // A new search forgets the addresses seen. The datagrams are swapped this time, so serial 101
    // is reported and 100 is the repeat.
    finder.start("");
    EXPECT_EQ(exchange({sameAddressOtherSerial, first}), (std::vector<Report>{{"101", "other", "10.0.0.1"}}));
}

// A reply naming an address that reaches several controllers (or none) is never reported: a run
// at it would program every controller the address reaches. Each such reply is logged.
TEST_F(Finder, RepliesNamingNoSingleControllerAreIgnoredAndLogged)
{
    // Static, so the hook can use them without a capture. The mutex guards the text between the
    // hook and the checks below.
    static std::mutex logMutex;
    static std::string logged;
    setLogTextHook([](const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged += text;
    });
    ASSERT_TRUE(finder.start(""));   // learns this namespace's subnets: loopback's 127.0.0.0/8
    // The first three are refused whatever the local networks are; the two 127 addresses are
    // refused as the ends of the loopback subnet. The last reply is acceptable and shows that the
    // finder carries on after refusals.
    const auto got = exchange({reply(1, 255, 255, 255, 255, "all"), reply(2, 0, 0, 0, 0, "none"),
                               reply(3, 224, 0, 0, 1, "group"), reply(4, 127, 255, 255, 255, "loopback broadcast"),
                               reply(5, 127, 0, 0, 0, "loopback network"), reply(6, 10, 0, 0, 6, "one")});
    // Removed before the text is examined, so nothing more is added to it.
    setLogTextHook(nullptr);
    EXPECT_EQ(got, (std::vector<Report>{{"6", "one", "10.0.0.6"}}));
    std::lock_guard<std::mutex> lock(logMutex);
    // The colon after the address belongs to the pattern, so only the full address matches. The
    // accepted address must leave no trace in the log.
    for (const char* ip : {"255.255.255.255", "0.0.0.0", "224.0.0.1", "127.255.255.255", "127.0.0.0"})
        EXPECT_NE(logged.find(std::string("Ignored a discovery reply naming ") + ip + ": "), std::string::npos)
            << ip << " in:\n" << logged;
    EXPECT_EQ(logged.find("10.0.0.6"), std::string::npos);
}

TEST_F(Finder, QueryBytesAsSent)
{
    // Loopback carries the limited broadcast here, by the namespace's default route.
    UdpSocket controller(11100);
    // The socket must be bound before the search starts: a datagram for a port without a listener
    // is lost, while a bound socket queues it until `receive`.
    ASSERT_TRUE(controller.bound);
    ASSERT_TRUE(finder.start(""));
    EXPECT_EQ(controller.receive(reportTimeoutMs), (Bytes{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(finder.start("abc"));
    EXPECT_EQ(controller.receive(reportTimeoutMs), (Bytes{0xDB, 0xDB, 0xDB, 0xDB, 0, 0, 0, 0, 'a', 'b', 'c', 0}));
}

TEST(FinderPorts, InitTwiceOpensOnce)
{
    QBrenlowDeviceFinder finder;
    EXPECT_TRUE(finder.init());
    EXPECT_TRUE(finder.init());
    // Tests from outside that the port is in use: a second bind to 11101 has to fail.
    UdpSocket other(11101);
    EXPECT_FALSE(other.bound) << "the finder holds port 11101";
}

TEST(FinderPorts, ReplyPortTakenFailsInit)
{
    // Taken before the finder exists, so its `init` meets a busy port. A later `start` must then
    // fail as well rather than search without being able to hear replies.
    UdpSocket holder(11101);
    ASSERT_TRUE(holder.bound);
    QBrenlowDeviceFinder finder;
    EXPECT_FALSE(finder.init());
    EXPECT_FALSE(finder.start(""));
}

TEST(FinderPorts, StartBeforeInitSendsNothing)
{
    QBrenlowDeviceFinder finder;
    EXPECT_FALSE(finder.start(""));
}

}  // namespace

int main(int argc, char** argv)
{
    // The finder needs a Qt application for its events, so this program has its own main and
    // creates the application before any test runs.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
