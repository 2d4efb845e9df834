// kelvane-bench-pingpong: the cost of one loader exchange (a 22-byte init-flash request, its
// 20-byte status answer) against a running loader, either over a plain blocking socket (the
// reference nothing can beat) or through the tool's UDP channel as the loader client drives it.
#include "link/AsioUdpDataChannel.h"
#include "loader/LoaderPackets.h"
#include "wire/WireContract.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <getopt.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

const char* const usage =
    "Usage: kelvane-bench-pingpong --address A [--port P] [--count N] [--via raw|channel] [--tail]\n"
    "Runs N exchanges (after N/10 unmeasured ones) and prints the nanoseconds per exchange.\n"
    "  --tail   also the single exchanges' round trips: median, 99 %, 99.9 %, 99.99 % and the\n"
    "           slowest (what a loss time-out's floor must stay above on this host)\n"
    "  raw      a blocking socket: one sendto and one recv per exchange\n"
    "  channel  the tool's UDP channel: discard pending, send, receive with a time-out\n";

// Both paths wait this long for an answer. The raw path turns it into whole seconds (1000 / 1000 =
// 1 s, 0 us), so a value below 1000 would become zero there, which SO_RCVTIMEO takes as no limit
// at all.
constexpr int answerTimeoutMs = 1000;

// One exchange; false when the answer is not a 20-byte datagram.
using Exchange = std::function<bool()>;

// Null unless --tail is given; then it points at a vector local to main, which outlives both
// runners.
std::vector<double>* roundTrips = nullptr;   // microseconds of each measured exchange, with --tail

// Times `count` calls of `exchange` back to back and gives the mean through `nsPerExchange`. The
// first failed exchange ends the run with false and leaves `nsPerExchange` as it was, so the
// caller must look at the result before using the figure.
bool timeExchanges(const Exchange& exchange, long count, double& nsPerExchange)
{
    // Warm-up, kept out of both the mean and the samples: a count of 20000 gives 2000 of these, a
    // count below 10 none. A failure here ends the run too.
    for (long i = 0; i < count / 10; ++i)
        if (!exchange())
            return false;
    const auto start = Clock::now();
    auto last = start;
    for (long i = 0; i < count; ++i) {
        if (!exchange())
            return false;
        // One clock reading ends this sample and starts the next, so the samples leave no gap
        // between them. Storing a sample therefore falls into the following one, and into the
        // mean, which is why it is done only on request.
        if (roundTrips) {
            const auto now = Clock::now();
            roundTrips->push_back(std::chrono::duration<double, std::micro>(now - last).count());
            last = now;
        }
    }
    nsPerExchange = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(count);
    return true;
}

int runRaw(const std::string& address, uint16_t port, long count, const loaderpacket::LongRequest& request,
           double& ns)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::perror("socket"), 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // inet_pton takes only dotted IPv4 text, so a host name ends here. The comma expression closes
    // the socket before returning 2.
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return std::fprintf(stderr, "kelvane-bench-pingpong: bad address %s\n", address.c_str()), ::close(fd), 2;
    // Only a lost answer would block for ever.
    timeval limit{answerTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Larger than a status answer, so that a longer datagram gives a different length from recv
    // and fails the comparison instead of being cut down to a match.
    std::array<uint8_t, 64> answer{};
    const bool ok = timeExchanges(
        [&] {
            if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                return false;
            // A time-out gives -1, which fails the same length test as a short or long answer; the
            // content is not looked at.
            return ::recv(fd, answer.data(), answer.size(), 0) == loaderpacket::statusAnswerSize;
        },
        count, ns);
    ::close(fd);
    return ok ? 0 : 1;
}

int runChannel(const std::string& address, uint16_t port, long count, const loaderpacket::LongRequest& request,
               double& ns)
{
    AsioUdpDataChannel channel(address, port);
    if (!channel.open())
        return 1;
    std::array<uint8_t, loaderpacket::statusAnswerSize> answer{};
    const bool ok = timeExchanges(
        [&] {
            // An answer still queued from an earlier exchange would otherwise be taken for this
            // request's, and the time measured would be too short. Its cost is part of the figure.
            channel.discardPending();
            if (!channel.send(request.data(), int(request.size())))
                return false;
            return channel.receive(answer.data(), int(answer.size()), answerTimeoutMs) == loaderpacket::statusAnswerSize;
        },
        count, ns);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string address, via = "raw";
    long port = wire::loaderPort, count = 20000;
    const option longOptions[] = {
        {"address", required_argument, nullptr, 'a'}, {"port", required_argument, nullptr, 'p'},
        {"count", required_argument, nullptr, 'n'},   {"via", required_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {"tail", no_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    int id;
    std::vector<double> samples;
    // The short option string is empty, so the letters are only identifiers for the switch: --port
    // works, -p ends in the default case.
    while ((id = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (id) {
        case 'a': address = optarg; break;
        case 'p': port = std::strtol(optarg, nullptr, 10); break;
        case 'n': count = std::strtol(optarg, nullptr, 10); break;
        case 'v': via = optarg; break;
        case 'h': std::fputs(usage, stdout); return 0;
        case 't': roundTrips = &samples; break;
        default: std::fputs(usage, stderr); return 2;
        }
    }
    // strtol gives 0 for text without a number, which the lower bounds refuse. The port is still a
    // long here, so 70000 is caught before the cast to uint16_t would turn it into 4464.
    if (address.empty() || port <= 0 || port > 65535 || count <= 0 || (via != "raw" && via != "channel")) {
        std::fputs(usage, stderr);
        return 2;
    }

    // Built once, outside the timing; each exchange sends the same bytes.
    const auto request = loaderpacket::longRequest(loaderpacket::cmdInitFlash);
    double ns = 0;
    const int status = via == "raw" ? runRaw(address, uint16_t(port), count, request, ns)
                                    : runChannel(address, uint16_t(port), count, request, ns);
    if (status != 0) {
        std::fprintf(stderr, "kelvane-bench-pingpong: the loader at %s:%ld did not answer every request\n",
                     address.c_str(), port);
        return status;
    }
    std::printf("%s %.0f ns per exchange (%ld exchanges)\n", via.c_str(), ns, count);
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // Takes the sample at that fraction of the sorted list: of 20000 samples the median is
        // index 10000. With few samples the high fractions meet at the slowest, as 0.9999 of 100
        // gives index 99. The min keeps the index inside the list.
        auto at = [&](double fraction) { return samples[std::min(samples.size() - 1, size_t(fraction * samples.size()))]; };
        std::printf("round trip: median %.0f us, 99 %% %.0f us, 99.9 %% %.0f us, 99.99 %% %.0f us, slowest %.0f us\n",
                    at(0.5), at(0.99), at(0.999), at(0.9999), samples.back());
    }
    return 0;
}
