// Several controllers' runs in one process: each run's lines whole and marked in log.txt, and
// unmarked and stamped in the run's own file, whatever the other threads write meanwhile.
#include "tests/log/LogTestHelpers.h"

#include "log/LogContext.h"
#include "log/LogStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

using namespace logtest;

namespace {

TEST(LogContext, RunsInParallelKeepTheirLinesWholeInLogTxtAndTheirOwnFile)
{
    logStream() << "";   // the banner of a first use is flushed with the first insertion
    const size_t before = fileSize();
    logStream() << "process line\n";
    constexpr int runs = 3, linesPerRun = 200;
    std::vector<std::thread> threads;
    for (int r = 0; r < runs; ++r) {
        threads.emplace_back([r] {
            const std::string name = "10.0.0." + std::to_string(r + 1);
            auto context = std::make_shared<LogContext>("[" + name + "] ", "log-" + name + ".txt");
            LogContext::Scope scope(context);
            for (int i = 0; i < linesPerRun; ++i) {
                // Pieces of one line, as the flash procedures write them.
                logStream() << "line " << i << " of";
                logStream() << " run " << r;
                logStream() << "\n";
            }
            logStream() << "unended";
        });
    }
    for (auto& t : threads)
        t.join();
    logStream() << "after\n";

    const std::string shared = normalized(fileTail(before));
    std::vector<int> seen(runs, 0);
    for (const std::string& line : splitLines(shared)) {
        if (line.empty() || line == "<S>")
            continue;
        // Every line but the first of the tail starts with its stamp.
        const std::string text = line.rfind("<S>", 0) == 0 ? line.substr(3) : line;
        if (text == "process line" || text == "after")
            continue;
        // "[10.0.0.R] line I of run R" or the unended last piece of a run, closed by the run's end.
        const int r = text[8] - '1';
        ASSERT_TRUE(r >= 0 && r < runs) << line;
        const std::string mark = "[10.0.0." + std::to_string(r + 1) + "] ";
        ASSERT_EQ(text.rfind(mark, 0), 0u) << line;
        const std::string rest = text.substr(mark.size());
        if (rest == "unended")
            continue;
        EXPECT_EQ(rest, "line " + std::to_string(seen[r]) + " of run " + std::to_string(r)) << line;
        ++seen[r];
    }
    EXPECT_EQ(seen, std::vector<int>(runs, linesPerRun));

    for (int r = 0; r < runs; ++r) {
        const std::string own = normalized(readTextFile("log-10.0.0." + std::to_string(r + 1) + ".txt"));
        std::string expected = "\n<S>\n<S>" + bannerText + "\n<S>\n<S>" + versionLine + "\n<S>";
        for (int i = 0; i < linesPerRun; ++i)
            expected += "line " + std::to_string(i) + " of run " + std::to_string(r) + "\n<S>";
        expected += "unended";
        EXPECT_EQ(own, expected);
    }
}

TEST(LogContext, AnUnmarkedContextPassesEveryPieceToLogTxtAtOnce)
{
    logStream() << "";
    const size_t before = fileSize();
    auto context = std::make_shared<LogContext>("", "log-single.txt");
    LogContext::Scope scope(context);
    logStream() << "half";
    // Nothing is held back: log.txt is complete after every insertion, as without a context.
    EXPECT_EQ(normalized(fileTail(before)), "half");
    logStream() << " and the rest\n";
    EXPECT_EQ(normalized(fileTail(before)), "half and the rest\n<S>");
}

TEST(LogContext, ScopesNestAndThreadsWithoutOneLogAsBefore)
{
    auto outer = std::make_shared<LogContext>("[a] ", "log-a.txt");
    auto inner = std::make_shared<LogContext>("[b] ", "log-b.txt");
    {
        LogContext::Scope a(outer);
        EXPECT_EQ(LogContext::current(), outer);
        {
            LogContext::Scope b(inner);
            EXPECT_EQ(LogContext::current(), inner);
            std::thread([] { EXPECT_EQ(LogContext::current(), nullptr); }).join();
        }
        EXPECT_EQ(LogContext::current(), outer);
    }
    EXPECT_EQ(LogContext::current(), nullptr);
}

}  // namespace
