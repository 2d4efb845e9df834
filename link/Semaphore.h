#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Ticket-based counting semaphore: waiters pass in ticket order as posts arrive.
class Semaphore {
public:
    void post();
    void wait();
    // False on time-out; the abandoned ticket is released so it never holds back later ones.
    bool waitFor(int milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable released_;
    uint64_t ticketCounter_ = 1;
    uint64_t releasedCounter_ = 0;
};
