#include "link/Semaphore.h"

#include <chrono>

void Semaphore::post()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releasedCounter_;
    }
    released_.notify_all();
}

void Semaphore::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ticketCounter_++;
    released_.wait(lock, [&] { return releasedCounter_ >= ticket; });
}

bool Semaphore::waitFor(int milliseconds)
{
    // A steady clock, so that a change of the wall clock neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ticketCounter_++;
    if (released_.wait_until(lock, deadline, [&] { return releasedCounter_ >= ticket; }))
        return true;
    ++releasedCounter_;
    lock.unlock();
    released_.notify_all();
    return false;
}
