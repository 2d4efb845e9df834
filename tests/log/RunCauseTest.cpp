#include "log/RunCause.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

// The first note of a run is its cause, from whichever of the run's threads it comes; a thread
// outside every scope notes nothing, and a scope puts the one before it back.
TEST(RunCause, FirstNoteFromAnyOfTheRunsThreadsWins)
{
    auto run = std::make_shared<RunCause>();
    auto other = std::make_shared<RunCause>();
    noteRunCause("before any scope");
    {
        RunCause::Scope scope(run);
        std::thread core([run] {
            RunCause::Scope coreScope(run, "Core 2");
            noteRunCause("the loader answered ERR_FLASH_ERASE (00204000)");
        });
        core.join();
        {
            RunCause::Scope inner(other, "Core 1");
            noteRunCause("into the inner cause");
        }
        noteRunCause("a consequence, dropped");
    }
    noteRunCause("after every scope");
    EXPECT_EQ(run->text(), "Core 2: the loader answered ERR_FLASH_ERASE (00204000)");
    EXPECT_EQ(other->text(), "Core 1: into the inner cause");
    EXPECT_EQ(RunCause().text(), "");
}
