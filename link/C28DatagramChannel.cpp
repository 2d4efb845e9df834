#include "link/C28DatagramChannel.h"

#include "wire/Crc16.h"
#include "wire/ByteOrder.h"
#include "wire/LoaderErrors.h"
#include "wire/WireContract.h"
#include "log/LogStream.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t relayCommand = 17;
constexpr uint8_t relayedAnswer = 18;
constexpr uint8_t relayError = 0xFF;

}  // namespace

C28DatagramChannel::C28DatagramChannel(std::shared_ptr<DatagramChannel> inner) : inner_(std::move(inner)) {}

bool C28DatagramChannel::open()
{
    return inner_->open();
}

bool C28DatagramChannel::close()
{
    return inner_->close();
}

SendResult C28DatagramChannel::send(const void* data, int length)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    std::vector<uint8_t> relay(n + relayOverhead, 0);
    relay[0] = wire::requestSignature;
    relay[1] = relayCommand;
    le::putU32(&relay[4], static_cast<uint32_t>(n));
    if (n > 0)
        std::memcpy(&relay[8], data, n);
    appendCrc(relay.data(), static_cast<int>(relay.size()));
    return inner_->send(relay.data(), static_cast<int>(relay.size()));
}

int C28DatagramChannel::receive(void* buffer, int capacity, int timeoutMs)
{
    std::string refusal;
    const int received = unwrap(buffer, capacity, std::chrono::milliseconds(timeoutMs), refusal, false);
    if (!refusal.empty())
        logStream() << refusal;
    return received;
}

int C28DatagramChannel::receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout,
                                       std::string& refusal)
{
    return unwrap(buffer, capacity, timeout, refusal, true);
}

int C28DatagramChannel::unwrap(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal,
                               bool quiet)
{
    refusal.clear();
    // Zeroed, so that header fields read from a very short datagram are zeros, not leftover stack
    // bytes.
    std::array<uint8_t, relayAnswerBufferSize> answer{};
    std::string innerRefusal;
    const int received = inner_->receiveQuietly(answer.data(), relayAnswerBufferSize, timeout, innerRefusal);
    // The inner channel's own -1 also becomes 0 here, and its refusal text is dropped.
    if (received <= 0 && quiet)
        return 0;
    if (!checkCrc(answer.data(), received)) {
        refusal = "CRC error\n";
        return 0;
    }
    if (answer[0] != wire::answerSignature) {
        refusal = "Unknown packet";
        return 0;
    }
    // A relay error never reports success, and the relay knows no other answer types: such a
    // datagram is the M3 loader's own answer to an earlier request.
    const bool stale = answer[1] != relayedAnswer && (answer[1] != relayError || le::getU32(&answer[4]) == 0);
    if (stale && quiet)
        return -1;
    if (answer[1] == relayError) {
        refusal = std::string("Error receiving data: ") + errorName(static_cast<uint8_t>(le::getU32(&answer[4]) & 0xFF)) + "("
            + toHex(le::getU32(&answer[8]), 8) + ")\n";
        return 0;
    }
    // Reached only from receive: a quiet call has already returned -1 for such a type.
    if (answer[1] != relayedAnswer) {
        refusal = "Unknown C28 answer " + toHex(answer[1], 2) + "\n";
        return 0;
    }
    const uint32_t innerLength = le::getU32(&answer[4]);
    // Compared as signed 64-bit values: a huge length cannot turn negative, and a datagram under
    // ten bytes makes the right side negative, so even length 0 is refused. With 30 bytes
    // received, up to 20 pass.
    if (static_cast<int64_t>(innerLength) > static_cast<int64_t>(received) - relayOverhead) {
        refusal = "Packet size mismatch: packet=" + std::to_string(received) + ", data=" + std::to_string(innerLength)
            + "\n";
        return 0;
    }
    // An answer too long for the caller is refused whole, not cut.
    if (static_cast<int64_t>(innerLength) > capacity) {
        refusal = "Relayed answer too long: data=" + std::to_string(innerLength) + ", capacity="
            + std::to_string(capacity) + "\n";
        return 0;
    }
    // An empty answer may come for a caller without a buffer.
    if (innerLength > 0)
        std::memcpy(buffer, &answer[8], innerLength);
    return static_cast<int>(innerLength);
}

std::string C28DatagramChannel::name()
{
    return "C28 Datagram Channel (" + inner_->name() + ")";
}

int C28DatagramChannel::discardPending()
{
    return inner_->discardPending();
}
