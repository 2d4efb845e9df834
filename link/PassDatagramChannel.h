#pragma once

#include "link/DataChannel.h"
#include "link/DatagramChannel.h"

#include <memory>

// Hands every packet unchanged to the UDP data channel (the path to the M3 loader).
class PassDatagramChannel : public DatagramChannel {
public:
    explicit PassDatagramChannel(std::shared_ptr<DataChannel> inner);

    bool open() override;
    bool close() override;
    SendResult send(const void* data, int length) override;
    int receive(void* buffer, int capacity, int timeoutMs) override;
    std::string name() override;
    int discardPending() override;
    int receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout, std::string& refusal) override;

private:
    std::shared_ptr<DataChannel> inner_;
};
