#include "link/PassDatagramChannel.h"

#include <utility>

PassDatagramChannel::PassDatagramChannel(std::shared_ptr<DataChannel> inner) : inner_(std::move(inner)) {}

bool PassDatagramChannel::open()
{
    return inner_->open();
}

bool PassDatagramChannel::close()
{
    return inner_->close();
}

SendResult PassDatagramChannel::send(const void* data, int length)
{
    return inner_->send(data, length);
}

int PassDatagramChannel::receive(void* buffer, int capacity, int timeoutMs)
{
    return inner_->receive(buffer, capacity, timeoutMs);
}

std::string PassDatagramChannel::name()
{
    return inner_->name() + "_pass";
}

int PassDatagramChannel::receiveQuietly(void* buffer, int capacity, std::chrono::microseconds timeout,
                                        std::string& refusal)
{
    // The inner call gives no refusal text, so an old one must not survive.
    refusal.clear();
    // receiveWithin keeps a time-out below one millisecond where the inner channel supports it.
    return inner_->receiveWithin(buffer, capacity, timeout);
}

int PassDatagramChannel::discardPending()
{
    return inner_->discardPending();
}
