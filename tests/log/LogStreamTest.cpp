/*
 * Checks the log at three levels: the stamp text with the filter that inserts it, run in a private
 * chain; the hex formatter; and insertions into the process-wide stream, which reach both log.txt
 * and the text hook. The insertion tests share that stream and one growing file, so each looks
 * only at what was added after the size taken in its set-up. Stamps differ from run to run, so
 * file text that holds them is normalized before an exact comparison. Formatting flags also
 * outlive a test, so one that changes them must change them back.
 */
#include "log/DateAddFilter.h"
#include "log/LogStream.h"
#include "tests/log/LogTestHelpers.h"
#include "tests/support/LogCapture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;
using namespace logtest;


// ---- time stamps ----

struct StampCase {
    const char* time;
    const char* expected;
};

class StampText : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampText, IsIsoExtendedWithFractionOnlyWhenNonZero)
{
    const auto time = boost::posix_time::time_from_string(GetParam().time);
    // The fraction has six digits or is absent: half a second gives ".500000", not ".5".
    // stampLength relies on this, since it takes a dot followed by fewer digits as no stamp.
    EXPECT_EQ(DateAddFilter::stampText(time), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Times, StampText,
                         ::testing::Values(StampCase{"2024-03-05 07:08:09", "2024-03-05T07:08:09 | "},
                                           StampCase{"2024-03-05 07:08:09.000005", "2024-03-05T07:08:09.000005 | "},
                                           StampCase{"1999-12-31 23:59:59.999999", "1999-12-31T23:59:59.999999 | "},
                                           StampCase{"2030-01-01 00:00:00.500000", "2030-01-01T00:00:00.500000 | "}));

TEST(DateAddFilterChain, StampsFollowEveryLineFeedAndNothingElse)
{
    std::string out;
    {
        // The chain lives in an inner scope so that it is gone, with nothing left in its buffers,
        // before out is read.
        boost::iostreams::filtering_ostream chain;
        chain.push(DateAddFilter());
        chain.push(boost::iostreams::back_inserter(out));
        chain << "a\nb\n\nc";
        chain.flush();
    }
    // Three line feeds give three stamps, the empty line's included. "a" has none because no line
    // feed comes before it.
    EXPECT_EQ(normalized(out), "a\n<S>b\n<S>\n<S>c");
}

// ---- toHex ----

struct HexCase {
    uint32_t value;
    int width;
    const char* expected;
};

class ToHex : public ::testing::TestWithParam<HexCase> {};

// The width is a minimum: 0x12345 at width 2 keeps its five digits, and zero at width 0 still
// gives one digit.
TEST_P(ToHex, LowerCasePaddedNeverCut)
{
    EXPECT_EQ(toHex(GetParam().value, GetParam().width), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ToHex,
                         ::testing::Values(HexCase{0x1A, 4, "001a"}, HexCase{0x12345, 2, "12345"}, HexCase{0, 0, "0"},
                                           HexCase{0, 8, "00000000"}, HexCase{0xFFFFFFFF, 8, "ffffffff"},
                                           HexCase{0xABCDEF, 1, "abcdef"}, HexCase{0x102000, 8, "00102000"}));

// ---- insertions in this process (log.txt in the test's own directory) ----

class LogInsertion : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStream() << "";  // the banner waits in the chain until the first insertion flushes it
        before = fileSize();
    }
    // Size of log.txt in stored bytes, so it serves directly as the offset from which fileTail
    // cuts.
    size_t before = 0;
    LogCapture capture;
};

TEST_F(LogInsertion, EveryLineFeedEndsAFileLineAndWindowGetsRawPieces)
{
    logStream() << "two" << "\n" << "lines\nin one\n" << 42 << 'x' << std::string("\n");
    EXPECT_EQ(capture.str(), "two\nlines\nin one\n42x\n");
    // Four line feeds give four stamps, wherever they fall within the pieces. The last stamp ends
    // the file and waits for the next line.
    EXPECT_EQ(normalized(fileTail(before)), "two\n<S>lines\n<S>in one\n<S>42x\n<S>");
}

TEST_F(LogInsertion, FileIsCompleteAfterEveryInsertion)
{
    logStream() << "partial";
    // Read through a second file handle with no line feed written, so only a flush after the
    // insertion can make this text visible. It needs no normalizing, as no stamp has been added
    // yet.
    EXPECT_EQ(fileTail(before), "partial");
    logStream() << 7u;
    EXPECT_EQ(fileTail(before), "partial7");
    logStream() << "\n";
}

TEST_F(LogInsertion, BaseManipulatorIsSharedStateUntilChangedBack)
{
    logStream() << std::hex << 255u << " " << 16 << "\n";
    // This thread sets no base itself, yet 171 comes out as "ab" because the flags belong to the
    // one stream.
    std::thread other([] { logStream() << 171 << "\n"; });
    other.join();
    // Without the change back to decimal, later tests in this process would see their numbers in
    // hex.
    logStream() << std::dec << 255u << "\n";
    EXPECT_EQ(capture.str(), "ff 10\nab\n255\n");
    EXPECT_EQ(normalized(fileTail(before)), "ff 10\n<S>ab\n<S>255\n<S>");
}

TEST_F(LogInsertion, ErrorCodeIsCategoryColonValue)
{
    const boost::system::error_code refused(111, boost::system::system_category());
    const auto generic = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    logStream() << refused << " " << generic << "\n";
    // Category name and number only, so the expected text does not depend on the system's message
    // wording.
    EXPECT_EQ(capture.str(), "system:111 generic:22\n");
}

TEST_F(LogInsertion, ConcurrentInsertionsArriveWhole)
{
    constexpr int threads = 4;
    constexpr int perThread = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                logStream() << ("writer" + std::to_string(t) + "-message" + std::to_string(i) + "\n");
        });
    for (auto& w : writers)
        w.join();

    // The order between threads is free, so multisets are compared; a lost, doubled or torn line
    // still makes them differ.
    std::multiset<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            expected.insert("writer" + std::to_string(t) + "-message" + std::to_string(i));

    std::multiset<std::string> inFile;
    for (const std::string& l : splitLines(normalized(fileTail(before)))) {
        // The tail's first line has no stamp, since that was written before the test began, and
        // the last is a stamp alone, whose empty body is dropped.
        const std::string body = l.compare(0, 3, "<S>") == 0 ? l.substr(3) : l;
        if (!body.empty())
            inFile.insert(body);
    }
    EXPECT_EQ(inFile, expected);

    std::multiset<std::string> inWindow;
    for (const std::string& l : splitLines(capture.str()))
        if (!l.empty())
            inWindow.insert(l);
    EXPECT_EQ(inWindow, expected);
}

namespace {
std::atomic<bool> reentered{false};
void hookThatLogsFromAnotherThread(const std::string& text)
{
    // The nested "inner" text leaves here at the first condition, and the flag stops a second
    // "outer", so the hook starts one thread at most.
    if (text != "outer\n" || reentered.exchange(true))
        return;
    // The window thread may itself be logging while a worker hands text over.
    std::thread window([] { logStream() << "inner\n"; });
    // Waiting here makes the hand-off depend on the other thread's insertion finishing, so a held
    // lock shows as a hang on every run and not by chance.
    window.join();
}
}  // namespace

TEST_F(LogInsertion, HandOffHappensWithoutHoldingTheLock)
{
    setLogTextHook(&hookThatLogsFromAnotherThread);
    logStream() << "outer\n";  // deadlocks if the insertion lock were held during the hand-off
    setLogTextHook(nullptr);
    EXPECT_TRUE(reentered);
    const std::string tail = fileTail(before);
    EXPECT_NE(tail.find("inner\n"), std::string::npos);
    EXPECT_NE(tail.find("outer\n"), std::string::npos);
}

