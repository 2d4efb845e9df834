#include "log/RunCause.h"

#include <gtest/gtest.h>

#include <thread>

// The first cause a step returns is the run's, whichever thread the step ran on; a step that
// found none (an empty text) does not take the place of a later one.
TEST(RunCause, FirstTextFromAnyThreadWinsAndEmptyIsNone)
{
    RunCause run;
    run.note("");
    std::thread core([&run] { run.note("Core 2: the loader answered ERR_FLASH_ERASE (00204000)"); });
    core.join();
    run.note("a consequence, dropped");
    EXPECT_EQ(run.text(), "Core 2: the loader answered ERR_FLASH_ERASE (00204000)");
    EXPECT_EQ(RunCause().text(), "");
}
