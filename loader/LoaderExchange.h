#pragma once
// One loader exchange that survives lost, damaged, late and stale datagrams: the request goes
// out again where repeating it is safe, and only an answer of the kind the request expects is
// taken as its answer. A loss is detected after the measured answer time of the request's kind
// (sub-millisecond waits); the exchange is abandoned only when its whole time budget has passed.

#include "link/DatagramChannel.h"
#include "loader/ExchangePolicy.h"
#include "loader/RoundTripTimer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Brenlow {
namespace ConcertoLoader {

// What the answer to a request looks like; whatever else arrives meanwhile answers an earlier
// request (late or duplicated) and is skipped.
enum class AnswerKind { Status, Crc, DeviceInfo, RamData };

// How an answer is awaited: recovered as the policy allows, or one send and whatever comes first
// (a start request, which a loader that obeys never answers).
enum class Delivery { AsPolicy, AsItComes };

struct ExchangeRequest {
    const uint8_t* packet = nullptr;
    int length = 0;
    AnswerKind answer = AnswerKind::Status;
    bool slow = false;         // the device works before it answers (erase, flash init and finish)
    bool repeatable = true;    // false: sent once, the loss time-out then ends the exchange
    // The whole exchange's time (ExchangePolicy::noLimit: none); unset: the answer time-out.
    std::optional<int> budgetMs;
    int earlierSends = 0;      // of the same request in earlier exchanges: the waits go on growing
    std::string what;          // the request in the log, e.g. "eraseSector 00204000"
    Delivery delivery = Delivery::AsPolicy;
};

struct ExchangeResult {
    enum Outcome { Answered, Unanswered, Abandoned };
    Outcome outcome = Unanswered;
    std::vector<uint8_t> answer;   // zero-filled to the answer kind's buffer size
    int received = 0;
    int sends = 0;
    bool sendFailed = false;       // (as it comes) the one send failed; the answer was still awaited
    std::string problems;          // what befell the sends before the answer
    std::string refusal;           // the channel's text for the last datagram it refused
};

class LoaderExchange {
public:
    LoaderExchange(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy);

    // Drops stale datagrams first. Recovering: sends until an answer of the expected kind arrives
    // or the budget has passed. Single shot (and as it comes): one send, and the first datagram
    // that arrives within the answer time-out (or the request's budget) is the answer, whatever
    // it holds: its caller judges it.
    ExchangeResult exchange(const ExchangeRequest& request);
    bool recovers() const { return policy_.recover; }

    // A run made progress: the clock of the no-progress bound starts again.
    void markProgress();
    bool roundTripKnown() const { return general_.measured(); }
    // Whether any exchange so far met a loss, a late, damaged or stale datagram: from then on the
    // datagrams differ from a lossless run's anyway.
    bool lossSeen() const { return lossSeen_; }
    // The whole time of a request that is not slow; none (zero) when the answer time-out has no limit.
    std::chrono::milliseconds answerBudget() const;
    // Whether an answer may belong to an earlier request: this link has shown lost, late, damaged,
    // duplicated or stale datagrams, and the wire carries no request number. A result that would
    // change flash is then confirmed (after settle) before it is acted on.
    bool answersInDoubt() const { return policy_.recover && lossSeen_; }
    // Copies of ours that may still be answered, where they can be counted: none where the link
    // has shown answers no copy of ours explains, or a datagram no exchange took has come within
    // the settle time (answers are coming later than their copies' loss time-outs).
    std::optional<int> countedCopiesOwed() const;
    // Waits until the link has been quiet for the settle time (answers to earlier copies drop in
    // and are dropped), so that the next exchange's answer is its own: how many were dropped.
    int settle();
    // Repeats that were not needed: their request's first answer came after all (late, not lost).
    int spuriousRepeats() const { return spuriousRepeats_; }
    // Why the first send that failed since the last take did (the system's words); empty if none.
    std::string takeSendFailure() { return std::exchange(sendFailure_, {}); }

private:
    using Clock = std::chrono::steady_clock;

    bool send(const uint8_t* packet, int length);
    bool discardAndSend(const uint8_t* packet, int length);
    ExchangeResult asItComes(const ExchangeRequest& request);
    int receiveAsItComes(uint8_t* buffer, int capacity, int timeoutMs);
    // The wait after the n-th send (repeats wait longer, up to the ceiling); firstSend: the
    // request's first copy in this run, on a link that has lost nothing yet.
    Clock::duration lossTimeout(const ExchangeRequest& request, int n, bool firstSend) const;
    // How long the link must stay quiet before no answer to an earlier copy can still come.
    std::chrono::microseconds settleQuiet() const;
    // Copies counted as owed, unless the last of them went out longer ago than a settle waits
    // (our copies' answers come within that or never).
    int copiesStillOwed() const;
    RoundTripTimer& timerOf(uint8_t command);
    bool progressBoundPassed(Clock::time_point exchangeBegan);
    // An answer after a repeat came sooner than any answer can: it answers an earlier copy.
    void learnLateAnswer(uint8_t command, bool slow, Clock::duration sinceFirst);
    void raiseLateFloor(std::chrono::microseconds late);
    // A datagram no request waits for arrived after copies went without their own answer: they
    // were late, not lost, and a repeat or a loss was declared too soon; arrivedAt is known where
    // it was received.
    void noteExtraAnswer(std::optional<Clock::time_point> arrivedAt);

    std::shared_ptr<DatagramChannel> channel_;
    ExchangePolicy policy_;
    RoundTripTimer general_;                      // any request answered at once
    std::map<uint8_t, RoundTripTimer> byCommand_;
    std::map<uint8_t, int> backoff_;             // doublings carried over, per command
    Clock::duration sinceProgress_{};
    bool gaveUp_ = false;
    // Answers that copies sent earlier may still bring (repeats, probes). While any may come, a
    // state error is not taken at once: it may be a repeat's answer that the loader's state
    // explains (a second begin refused), come late. A repeatable request is asked again; one
    // that is not goes unanswered, and its caller's own check decides (a piece's flash CRC).
    int outstanding_ = 0;
    Clock::time_point lastOwedAt_{};   // when an exchange last left copies owed
    Clock::time_point lastStrayAt_{};  // when a datagram no exchange took last came
    bool lossSeen_ = false;
    int spuriousRepeats_ = 0;
    // The latest first answer seen after a repeat that was not needed: no loss is declared sooner,
    // until quieter answers show the host's delays have passed (halved every lateDecay answers).
    std::chrono::microseconds lateFloor_{};
    int sinceLate_ = 0;
    // The first send of the last exchange that left copies without their own answer (repeated,
    // or unanswered), and how many of those copies have not been seen answered yet.
    int watchedCopies_ = 0;
    // Datagrams have come that no copy of ours explains (a link that duplicates or reorders).
    bool unexplained_ = false;
    Clock::time_point watchSince_{};
    std::chrono::microseconds watchWait_{};   // the loss time-out of its first send
    bool watchSlow_ = false;   // the copies were a slow request's: answered after the device's work
    bool exchangedSinceWatch_ = true;
    std::string sendFailure_;
};

// Whether an answer with a good CRC is the kind of answer a request expects.
bool answerMatches(AnswerKind kind, const uint8_t* answer, int received);
int answerCapacity(AnswerKind kind);

}  // namespace ConcertoLoader
}  // namespace Brenlow
