// How long a copy sent without its own answer keeps later answers in doubt: the horizon, with
// the times given, not read from a clock.
#include "loader/LoaderExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace Brenlow::ConcertoLoader;
using std::chrono::milliseconds;

namespace {

// One step of a case: an answer seen this late, copies owed from a send, a settling, or what is
// owed at a moment (of one kind, or of any with anyKind).
struct Step {
    enum What { Observe, Owe, Settle, Expect } what;
    int atMs = 0;           // Observe: the answer's lateness; Owe: the last send; Settle: its start
    AnswerKind kind = AnswerKind::Status;
    int copies = 0;         // Owe: copies; Expect: copies still owed
    int ownMs = 0;          // Owe: the latest answer to this kind of request; Settle: its end
    bool anyKind = false;
};

Step observe(int lateMs) { return {Step::Observe, lateMs}; }
Step owe(AnswerKind kind, int copies, int atMs, int ownMs = 0) { return {Step::Owe, atMs, kind, copies, ownMs}; }
Step settle(int fromMs, int toMs) { return {Step::Settle, fromMs, AnswerKind::Status, 0, toMs}; }
Step expect(AnswerKind kind, int atMs, int copies) { return {Step::Expect, atMs, kind, copies}; }
Step expectAny(int atMs, int copies) { return {Step::Expect, atMs, AnswerKind::Status, copies, 0, true}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

}  // namespace

TEST(OwedAnswers, EachCopyKeepsItsKindInDoubtUntilItsHorizon)
{
    const AnswerKind status = AnswerKind::Status;
    const AnswerKind crc = AnswerKind::Crc;
    const std::vector<Case> cases{
        {"nothing owed", {expectAny(0, 0), expect(status, 0, 0)}},
        {"the floor after the last send", {owe(status, 1, 10), expect(status, 109, 1), expect(status, 110, 0)}},
        {"twice the latest answer seen, where that is longer",
         {observe(30), observe(80), observe(20), owe(status, 1, 0), expect(status, 159, 1), expect(status, 160, 0)}},
        // A late answer found later shows that copies owed before may be as late.
        {"a later observation lengthens what is owed already",
         {owe(status, 1, 0), observe(90), expect(status, 179, 1), expect(status, 180, 0)}},
        {"a slow request's copies: twice its own answer time",
         {observe(10), owe(status, 1, 0, 2000), expect(status, 3999, 1), expect(status, 4000, 0)}},
        {"only copies whose answers are of the kind asked",
         {owe(crc, 2, 0), expect(status, 1, 0), expect(crc, 1, 2), expectAny(1, 2), expect(AnswerKind::RamData, 1, 0)}},
        {"copies add up until each one's horizon",
         {owe(crc, 1, 0), owe(crc, 2, 50), owe(status, 1, 60), expect(crc, 60, 3), expectAny(60, 4),
          expect(crc, 120, 2), expectAny(120, 3), expect(crc, 150, 0), expectAny(159, 1), expectAny(160, 0)}},
        // What came while the link settled was dropped unread: it shows nothing of the copies.
        {"a settling holds the horizon for as long",
         {owe(status, 1, 0), settle(50, 250), expect(status, 299, 1), expect(status, 300, 0)}},
        {"a copy gone before the settling stays gone",
         {owe(status, 1, 0), settle(150, 400), expect(status, 120, 0), expect(status, 200, 0)}},
        {"a copy past its horizon is not brought back by a later, longer one",
         {owe(status, 1, 0), owe(status, 1, 200), observe(400), expect(status, 300, 1), expect(status, 999, 1),
          expect(status, 1000, 0)}},
    };
    const OwedAnswers::Clock::time_point t0{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwedAnswers owed(milliseconds(100));
        for (const Step& step : c.steps) {
            const auto at = t0 + milliseconds(step.atMs);
            switch (step.what) {
            case Step::Observe: owed.observed(milliseconds(step.atMs)); break;
            case Step::Owe: owed.owe(step.kind, step.copies, at, milliseconds(step.ownMs)); break;
            case Step::Settle: owed.settled(at, t0 + milliseconds(step.ownMs)); break;
            case Step::Expect:
                EXPECT_EQ(step.anyKind ? owed.owed(at) : owed.owed(step.kind, at), step.copies) << "at " << step.atMs
                                                                                               << " ms";
                break;
            }
        }
    }
}
