#pragma once

#include "link/DatagramChannel.h"

#include <memory>

// Wraps every loader packet in a relay request to the M3 loader and unwraps its relay answer,
// so the client above sees plain loader answers from the C28 loader.
class C28DatagramChannel : public DatagramChannel {
public:
    explicit C28DatagramChannel(std::shared_ptr<DatagramChannel> inner);

    bool open() override;
    bool close() override;
    SendResult send(const void* data, int length) override;
    // The inner answer's length, or 0 (reason logged). Never copies more than capacity.
    int receive(void* buffer, int capacity, int timeoutMs) override;
    std::string name() override;
    int discardPending() override;
    // A time-out leaves refusal empty here (receive logs it as a CRC error). An M3 loader answer
    // that is no relay answer (a success status, another answer type) arrived late: -1.
    int receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal) override;

    static constexpr int relayOverhead = 10;
    static constexpr int relayAnswerBufferSize = 1500;

private:
    int unwrap(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal, bool quiet);

    std::shared_ptr<DatagramChannel> inner_;
};
