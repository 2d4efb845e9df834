// Links the Win32 platform layer into an executable, so every system call it names must resolve.
#include "platform/Platform.h"

#include <cstdio>
#include <vector>

// The results are printed, not judged: the exit code is 0 even when calls fail, so a run shows
// that the program loads and gets through.
int main()
{
    platform::Network& network = platform::systemNetwork();
    const int started = network.startSocketLibrary();
    std::vector<platform::RouteRow> rows;
    const int read = network.readRouteTable(rows);
    const platform::Socket socket = network.openRawUdpSocket();
    // Without raw socket rights these calls are skipped at run time, but they are still linked.
    if (socket != platform::invalidSocket) {
        const uint8_t payload[1] = {0};
        network.setBlocking(socket);
        network.bindToAddress(socket, 0);
        network.setBroadcast(socket, true);
        network.setTimeToLive(socket, 1);
        network.sendTo(socket, payload, 1, 0xFFFFFFFFu);
        network.closeSocket(socket);
    }
    const std::string text = network.errorText(network.lastSocketError());
    // The format has no line feed, because the system's error text brings its own.
    std::printf("start %d, routes %d (%u rows), admin %d, %s", started, read, static_cast<unsigned>(rows.size()),
                platform::hasRawSocketRights() ? 1 : 0, text.c_str());
    return 0;
}
