/*
 * Keeps one process-wide RawBroadcaster behind an atomic pointer; a non-null pointer is itself the
 * sign that the mode is on.
 */
#include "discovery/ExtendedBroadcast.h"

#include "discovery/RawBroadcaster.h"

#include <atomic>
#include <mutex>

namespace {

// Never destroyed: the mode lasts as long as the process.
std::atomic<RawBroadcaster*> broadcaster{nullptr};
std::mutex creationMutex;

}  // namespace

bool enableExtendedBroadcast()
{
    // Keeps two simultaneous first calls from each creating a sender. Readers need no lock, as the
    // pointer is stored only once the object is complete.
    std::lock_guard<std::mutex> lock(creationMutex);
    if (!broadcaster.load())
        broadcaster.store(new RawBroadcaster());
    return true;
}

bool isExtendedBroadcastEnabled()
{
    return broadcaster.load() != nullptr;
}

bool sendExtendedBroadcast(const uint8_t* data, int length)
{
    RawBroadcaster* sender = broadcaster.load();
    if (!sender)
        return false;
    sender->send(data, length);
    return true;
}
