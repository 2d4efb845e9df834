#pragma once
// CRC-16/MODBUS, the checksum closing every loader packet (stored low byte first).

#include <cstdint>

uint16_t crc16(const uint8_t* data, uint16_t length);
// The CRC of length erased (0xFF) bytes: what erased flash reads, wherever it is.
uint16_t erasedCrc(uint16_t length);
// False below 2 bytes; otherwise whether the last two bytes hold the CRC of the rest.
bool checkCrc(const uint8_t* packet, int length);
// length counts the two CRC bytes, which are overwritten.
void appendCrc(uint8_t* packet, int length);
