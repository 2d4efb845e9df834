#pragma once
// The discovery query and reply as they travel on the wire; no Qt, no sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Magic, four zero bytes, the name and its NUL: 9 + n bytes.
std::vector<uint8_t> buildDiscoveryQuery(const char* deviceName);

struct DiscoveryReply {
    uint32_t serialNumber = 0;
    std::string ipText;   // dotted form of the address the reply carries
    std::string name;     // raw bytes up to the first NUL or the end of the data
};

// False for a datagram without the reply magic or shorter than the reply header; nothing past
// length is read.
bool parseDiscoveryReply(const uint8_t* data, std::size_t length, DiscoveryReply& reply);
