#pragma once
// Sends one UDP datagram to 255.255.255.255 on every IPv4 interface, through a raw socket bound
// to each interface's address, so that no interface is left to the system's route choice.

#include "platform/Platform.h"

#include <array>
#include <cstdint>
#include <vector>

class RawBroadcaster {
public:
    static constexpr int maxPayload = 4096;
    static constexpr int udpHeaderSize = 8;

    explicit RawBroadcaster(platform::Network& network = platform::systemNetwork());

    RawBroadcaster(const RawBroadcaster&) = delete;
    RawBroadcaster& operator=(const RawBroadcaster&) = delete;

    void send(const uint8_t* data, int length);

private:
    void readRouteTable();
    void sendOnAllInterfaces(uint8_t* packet, int udpLength);
    void sendOnInterface(uint32_t address, uint8_t* packet, int udpLength);
    void reportSocketError(const char* label, bool fatal);

    platform::Network& network;
    const uint32_t loopbackAddress;    // network byte order
    const uint32_t broadcastAddress;   // network byte order
    std::vector<platform::RouteRow> routeTable;
    int startupResult = 0;
    std::array<uint8_t, udpHeaderSize + maxPayload> datagram{};
};
