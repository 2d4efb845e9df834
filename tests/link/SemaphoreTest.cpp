/*
 * Exercises the semaphore from one thread and from two: a post made early is kept for a later
 * wait, lets one waiter through, and is not used up by a timed wait that has already given up.
 * Steady-clock readings tell a wait that passed at once from one that ran until its limit.
 */
#include "link/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
}  // namespace

TEST(Semaphore, PostBeforeWaitLetsBothWaitFormsPass)
{
    auto semaphore = std::make_shared<Semaphore>();
    semaphore->post();
    semaphore->wait();
    semaphore->post();
    const auto start = Clock::now();
    EXPECT_TRUE(semaphore->waitFor(5000));
    EXPECT_LT(msSince(start), 1000);
}

TEST(Semaphore, WaitForTimesOutWithoutPost)
{
    auto semaphore = std::make_shared<Semaphore>();
    const auto start = Clock::now();
    EXPECT_FALSE(semaphore->waitFor(80));
    EXPECT_GE(msSince(start), 75);
}

TEST(Semaphore, AbandonedTicketDoesNotConsumeTheNextPost)
{
    auto semaphore = std::make_shared<Semaphore>();
    EXPECT_FALSE(semaphore->waitFor(20));
    // The post meant for the next waiter must let it through at once.
    semaphore->post();
    const auto start = Clock::now();
    EXPECT_TRUE(semaphore->waitFor(5000));
    EXPECT_LT(msSince(start), 1000);
    // And nothing is left over for a third waiter.
    EXPECT_FALSE(semaphore->waitFor(20));
}

TEST(Semaphore, PostFromAnotherThreadWakesTheWaiter)
{
    auto semaphore = std::make_shared<Semaphore>();
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        semaphore->wait();
        passed = true;
    });
    // The pause gives the thread time to block in wait(). If it starts late, passed is still
    // false, so a slow machine cannot fail the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(passed);
    semaphore->post();
    waiter.join();
    EXPECT_TRUE(passed);
}
