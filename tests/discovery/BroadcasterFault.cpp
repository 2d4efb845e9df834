// Test helper: one extended broadcast of the empty query through the system's sockets, except
// that opening the raw socket fails for the first interface, as a refused socket would.
#include "discovery/DiscoveryPackets.h"
#include "discovery/RawBroadcaster.h"

#include <cerrno>

namespace {

// Calls go straight to the system's network except for opening a raw socket and reading the last
// error, which together imitate the refusal.
class FirstSocketRefused : public platform::Network {
public:
    int startSocketLibrary() override { return real.startSocketLibrary(); }
    int readRouteTable(std::vector<platform::RouteRow>& rows) override { return real.readRouteTable(rows); }
    platform::Socket openRawUdpSocket() override
    {
        // The counter is compared before it is raised, so only the first call fails and later ones
        // open real sockets.
        if (opened++ == 0) {
            injectedError = EACCES;
            return platform::invalidSocket;
        }
        // Cleared so that a later, real failure reports its own code and not the old EACCES.
        injectedError = 0;
        return real.openRawUdpSocket();
    }
    bool setBlocking(platform::Socket s) override { return real.setBlocking(s); }
    bool bindToAddress(platform::Socket s, uint32_t a) override { return real.bindToAddress(s, a); }
    bool setBroadcast(platform::Socket s, bool on) override { return real.setBroadcast(s, on); }
    bool setTimeToLive(platform::Socket s, int hops) override { return real.setTimeToLive(s, hops); }
    bool sendTo(platform::Socket s, const uint8_t* d, int n, uint32_t to) override { return real.sendTo(s, d, n, to); }
    void closeSocket(platform::Socket s) override { real.closeSocket(s); }
    // Zero means nothing is injected, and the system's own error is passed on.
    int lastSocketError() override { return injectedError ? injectedError : real.lastSocketError(); }
    std::string errorText(int error) override { return real.errorText(error); }

private:
    platform::Network& real = platform::systemNetwork();
    int opened = 0;
    int injectedError = 0;
};

}  // namespace

int main()
{
    FirstSocketRefused network;
    RawBroadcaster broadcaster(network);
    const std::vector<uint8_t> query = buildDiscoveryQuery("");
    // The exit code is 0 whatever the send achieves, so it tells nothing about the result.
    broadcaster.send(query.data(), static_cast<int>(query.size()));
    return 0;
}
