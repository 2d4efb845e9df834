#pragma once

#include <cstdint>

// Stores the RFC 768 checksum into bytes 6..7 of the UDP datagram (header and payload,
// udpLength bytes) and returns it. Addresses in network byte order.
uint16_t udpChecksum(uint8_t* header, int udpLength, uint32_t source, uint32_t destination);
