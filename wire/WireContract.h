#pragma once
// Everything the tool and a controller must agree on byte for byte.
// The device simulator includes this header too; keep it free of behaviour.

#include <array>
#include <cstdint>

namespace wire {

constexpr uint16_t discoveryQueryPort = 11100;   // controller listens
constexpr uint16_t discoveryReplyPort = 11101;   // tool listens
constexpr uint16_t programmingModePort = 3459;
constexpr uint16_t loaderPort = 3456;
constexpr uint16_t httpPort = 80;

constexpr uint8_t discoveryQueryMagicByte = 0xDB;  // four of them open a query
constexpr uint8_t discoveryReplyMagicByte = 0xDA;  // four of them open a reply
constexpr int discoveryReplyHeaderSize = 12;
constexpr int discoveryReceiveBufferSize = 50;

// The controller's unlock sequence for programming mode: three datagrams, in this order.
constexpr std::array<std::array<uint8_t, 4>, 3> programmingModeSequence{{
    {{0x4B, 0x56, 0x4C, 0x01}},
    {{0xA5, 0x3C, 0x96, 0x0F}},
    {{0x5A, 0xC3, 0x69, 0xF0}},
}};

constexpr const char* loaderStartPath = "/cgi-bin/firmware";

constexpr uint8_t requestSignature = 0xDB;
constexpr uint8_t answerSignature = 0xDA;

// Reset-vector blocks: written last, so a device only boots a fully verified image.
constexpr uint32_t c28ResetIsrWord = 0x13BFF0;   // word address
constexpr uint32_t m3ResetIsr = 0x204000;        // byte address

constexpr uint32_t c28RamBufferWord = 0x8000;
constexpr uint32_t m3RamBuffer = 0x20004000;

}  // namespace wire
