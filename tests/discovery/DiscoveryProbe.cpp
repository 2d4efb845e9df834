// Test helper for the discovery wire tests; runs inside a test namespace.
//   capture --iface IF [--count N] [--timeout-ms T]
//       prints every IPv4/UDP packet to port 11100 seen on IF, as the link layer carries it:
//       src= dst= ttl= sport= dport= ulen= sum=ok|bad|none payload=HEX
//   answer --reply HEX [--reply HEX ...] [--count N] [--timeout-ms T]
//       a crafted controller: for each query on UDP 11100 prints "query from A: HEX" and sends
//       every reply, in order, to the querier's port 11101
// Both print "ready" on stdout once listening. The checksum check is written here on its own,
// apart from the product's code, so one misreading cannot pass both.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both ports are in host order. They need `htons` before they go into a socket address.
constexpr uint16_t queryPort = 11100;
constexpr uint16_t replyPort = 11101;

// Two lower-case digits for each byte, without separators, so 0x0A gives "0a". `pair` has room for
// the two digits and the NUL.
std::string hexText(const uint8_t* data, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
}

// Appends to `bytes`. After a failure the pairs read so far are still in there, so the caller must
// drop the vector. An empty text is valid and gives an empty datagram.
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // `strtol` stops at the first character that is no hex digit, so anything but the
        // terminating NUL here means a bad pair such as "1g".
        if (*end)
            return false;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// One's complement sum in 32-bit steps over pseudo-header and segment; 0xFFFF means valid.
bool checksumValid(const uint8_t* ip, const uint8_t* udp, size_t udpLength)
{
    // The pseudo-header is built from the received IP header: 8 address bytes, a zero, protocol 17
    // and the UDP length with its high byte first, 12 bytes in all.
    std::vector<uint8_t> block(ip + 12, ip + 20);   // source and destination
    block.push_back(0);
    block.push_back(17);
    block.push_back(static_cast<uint8_t>(udpLength >> 8));
    block.push_back(static_cast<uint8_t>(udpLength));
    block.insert(block.end(), udp, udp + udpLength);
    // Zero bytes do not change the sum; they only let the loop read whole 32-bit words. A 17-byte
    // segment gives 12 + 17 = 29 bytes, padded to 32.
    while (block.size() % 4)
        block.push_back(0);
    // 64 bits wide, so the carries collect in the upper half and are added back afterwards, as
    // one's complement addition requires.
    uint64_t sum = 0;
    for (size_t i = 0; i < block.size(); i += 4)
        sum += uint64_t(block[i]) << 24 | uint64_t(block[i + 1]) << 16 | uint64_t(block[i + 2]) << 8 | block[i + 3];
    while (sum >> 32)
        sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    // A carry out of 32 bits has the same weight as one out of 16, so the 32-bit sum folds down to
    // the 16-bit one. This addition can carry again, hence the loop that follows.
    uint32_t folded = static_cast<uint32_t>((sum & 0xFFFF) + (sum >> 16));
    while (folded >> 16)
        folded = (folded & 0xFFFF) + (folded >> 16);
    // The checksum field was summed along with the rest, so an intact segment adds up to all ones.
    return folded == 0xFFFF;
}

// `iface` matters only to `capture` and `replies` only to `answer`; the count and the time limit
// serve both.
struct Options {
    std::string iface;
    std::vector<std::vector<uint8_t>> replies;
    int count = 1;
    int timeoutMs = 5000;
};

// Never negative, because `poll` takes a negative timeout as "wait for ever". Counting down to one
// deadline keeps unrelated packets from prolonging the run.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Returns 0 even if the time runs out before `count` packets were seen, so the caller has to judge
// by the printed lines. 2 means that the socket could not be set up.
int capture(const Options& options)
{
    // With SOCK_DGRAM a packet socket strips the link-layer header, so `packet[0]` is the first
    // byte of the IP header. Opening it needs the raw network privilege.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    const unsigned index = if_nametoindex(options.iface.c_str());
    if (fd < 0 || index == 0) {
        std::perror("capture socket");
        return 2;
    }
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    // Binding to the index limits the capture to this one interface.
    link.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
        std::perror("capture bind");
        return 2;
    }
    std::printf("ready\n");
    // Stdout into a pipe is block buffered; without the flush a waiting script would not see
    // "ready" until the program ends.
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    int seen = 0;
    uint8_t packet[65536];
    while (seen < options.count) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, remainingMs(deadline)) <= 0)
            break;
        const ssize_t got = ::recv(fd, packet, sizeof packet, 0);
        // Shorter than the smallest IPv4 header, not version 4, or not UDP. Skipped packets do not
        // count towards `count`.
        if (got < 20 || (packet[0] >> 4) != 4 || packet[9] != 17)
            continue;
        // The low half of the first byte counts 32-bit words: 0x45 means 5 * 4 = 20 bytes. Options
        // make the header longer, so the UDP offset cannot be fixed.
        const size_t ipHeader = size_t(packet[0] & 0x0F) * 4;
        if (size_t(got) < ipHeader + 8)
            continue;
        const uint8_t* udp = packet + ipHeader;
        const uint16_t dport = uint16_t(udp[2] << 8 | udp[3]);
        if (dport != queryPort)
            continue;
        const size_t udpLength = size_t(udp[4] << 8 | udp[5]);
        const size_t available = size_t(got) - ipHeader;
        char source[INET_ADDRSTRLEN], destination[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, packet + 12, source, sizeof source);
        inet_ntop(AF_INET, packet + 16, destination, sizeof destination);
        // The frame may hold more than the packet. An empty-name query takes 20 + 8 + 9 = 37
        // bytes, which Ethernet pads to 46, so 26 bytes are available while the UDP length says
        // 17. A length above what arrived is reported as bad, and the dump then shows all that is
        // there.
        const bool lengthFits = udpLength >= 8 && udpLength <= available;
        // In UDP over IPv4 a zero checksum field means that the sender computed none, which is
        // kept apart from a wrong one.
        const char* sum = !lengthFits ? "bad" : (udp[6] == 0 && udp[7] == 0) ? "none"
                                        : checksumValid(packet, udp, udpLength) ? "ok" : "bad";
        std::printf("src=%s dst=%s ttl=%u sport=%u dport=%u ulen=%zu sum=%s payload=%s\n", source, destination,
                    packet[8], unsigned(udp[0] << 8 | udp[1]), unsigned(dport), udpLength, sum,
                    hexText(udp + 8, lengthFits ? udpLength - 8 : available - 8).c_str());
        std::fflush(stdout);
        ++seen;
    }
    ::close(fd);
    return 0;
}

int answer(const Options& options)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The address stays zero, the wildcard, so broadcast queries are received as well as those
    // sent to this host directly.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(queryPort);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("answer bind");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    uint8_t query[2048];
    for (int handled = 0; handled < options.count;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, remainingMs(deadline)) <= 0)
            break;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t got = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got < 0)
            continue;
        char from[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
        // Printed and flushed before the replies go out, so the query is on record even if a reply
        // makes the other side act at once.
        std::printf("query from %s: %s\n", from, hexText(query, size_t(got)).c_str());
        std::fflush(stdout);
        // Only the address of the querier is kept. Replies go to the fixed reply port, whatever
        // port the query came from.
        peer.sin_port = htons(replyPort);
        for (const auto& reply : options.replies)
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        // Counts queries, not replies: with `--count 1` and three replies, all three are sent.
        ++handled;
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: discovery-probe capture|answer [options]\n");
        return 2;
    }
    Options options;
    // Options are read as pairs of key and value, starting after the mode.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--iface") {
            options.iface = value;
        } else if (key == "--count") {
            options.count = std::atoi(value.c_str());
        } else if (key == "--timeout-ms") {
            options.timeoutMs = std::atoi(value.c_str());
        } else if (key == "--reply") {
            std::vector<uint8_t> bytes;
            if (!parseHex(value, bytes)) {
                std::fprintf(stderr, "bad hex: %s\n", value.c_str());
                return 2;
            }
            // Order on the command line is the order of sending; repeating a value sends that
            // reply twice.
            options.replies.push_back(bytes);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    const std::string mode = argv[1];
    if (mode == "capture")
        return capture(options);
    if (mode == "answer")
        return answer(options);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
