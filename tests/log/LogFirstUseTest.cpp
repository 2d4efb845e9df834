// The log stream is created once per process, so these tests fork a child for each first use;
// no test of this program may touch the log stream itself before forking.
#include "log/LogStream.h"
#include "tests/log/LogChild.h"
#include "tests/log/LogTestHelpers.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testsupport::LogCapture;
using namespace logtest;

// ---- first use in a fresh process ----

TEST(LogFile, FirstRunShapeAndSecondRunAppends)
{
    const std::string dir = freshDir();
    ASSERT_EQ(runInChild(dir, [] {
                  logStream() << "abc\n";
                  return 0;
              }),
              0);
    const std::string firstRun = readFile(dir + "/log.txt");
    EXPECT_EQ(normalized(firstRun), "\n<S>\n<S>" + bannerText + "\n<S>\n<S>" + versionLine + "\n<S>abc\n<S>");
    EXPECT_EQ(readFile(dir + "/stderr.txt"), "\n\n" + bannerText + "\n\n" + versionLine + "\nabc\n");

    ASSERT_EQ(runInChild(dir, [] {
                  logStream() << "def\n";
                  return 0;
              }),
              0);
    const std::string both = readFile(dir + "/log.txt");
    ASSERT_EQ(both.compare(0, firstRun.size(), firstRun), 0) << "the first run was not kept";
    // The second banner's first line feed ends the dangling stamp line of the first run.
    const std::string secondRun = both.substr(firstRun.size());
    EXPECT_EQ(normalized(secondRun), "\n<S>\n<S>" + bannerText + "\n<S>\n<S>" + versionLine + "\n<S>def\n<S>");
}

TEST(LogFile, TwoThreadsMakingTheFirstCallShareOneStreamAndOneBanner)
{
    const std::string dir = freshDir();
    ASSERT_EQ(runInChild(dir, [] {
                  std::atomic<int> ready{0};
                  boost::iostreams::filtering_ostream* seen[2] = {nullptr, nullptr};
                  auto first = [&](int i) {
                      ++ready;
                      while (ready < 2) {
                      }
                      seen[i] = &logStream();
                  };
                  std::thread a(first, 0), b(first, 1);
                  a.join();
                  b.join();
                  logStream() << "done\n";
                  return seen[0] == seen[1] && seen[0] != nullptr ? 0 : 1;
              }),
              0);
    const std::string text = readFile(dir + "/log.txt");
    size_t banners = 0;
    for (auto at = text.find("Log start"); at != std::string::npos; at = text.find("Log start", at + 1))
        ++banners;
    EXPECT_EQ(banners, 1u) << text;
}

TEST(LogFile, UnwritableFileStillReachesTheWindow)
{
    const std::string dir = freshDir();
    ASSERT_EQ(mkdir((dir + "/log.txt").c_str(), 0755), 0);  // a directory where the file should be
    ASSERT_EQ(runInChild(dir, [] {
                  LogCapture capture;
                  logStream() << "still " << 1 << "\n";
                  return capture.str() == "still 1\n" ? 0 : 1;
              }),
              0);
}
