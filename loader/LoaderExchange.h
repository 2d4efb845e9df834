#pragma once
// One loader exchange that survives a lost, damaged or stale datagram: the request goes out
// again where repeating it is safe, and only an answer of the kind the request expects is
// taken as its answer. The time-out of requests answered at once follows the round trip.

#include "link/DatagramChannel.h"
#include "loader/ExchangePolicy.h"
#include "loader/RoundTripTimer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Brenlow {
namespace ConcertoLoader {

// What the answer to a request looks like; whatever else arrives meanwhile answers an earlier
// request (late or duplicated) and is skipped.
enum class AnswerKind { Status, Crc, DeviceInfo, RamData };

struct ExchangeRequest {
    const uint8_t* packet = nullptr;
    int length = 0;
    AnswerKind answer = AnswerKind::Status;
    bool slow = false;         // the device works before it answers: the long time-out applies
    bool repeatable = true;    // false: sent once, whatever happens to its answer
    int firstWaitMs = -1;      // the caller's own time-out for the first send; -1: the adapted one
    int earlierSends = 0;      // of the same request in earlier exchanges: the waits go on growing
    std::string what;          // the request in the log, e.g. "eraseSector 00204000"
};

struct ExchangeResult {
    enum Outcome { Answered, Unanswered, Abandoned };
    Outcome outcome = Unanswered;
    std::vector<uint8_t> answer;   // zero-filled to the answer kind's buffer size
    int received = 0;
    int sends = 0;
    std::string problems;          // what befell the sends before the answer
    std::string refusal;           // the channel's text for the last datagram it refused
};

class LoaderExchange {
public:
    LoaderExchange(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy);

    // Drops stale datagrams first, then sends until an answer of the expected kind arrives or
    // the sends are used up. A repeated exchange that got its answer logs one line about it.
    ExchangeResult exchange(const ExchangeRequest& request);
    // Drops stale datagrams and sends; nothing answers.
    bool sendOnly(const uint8_t* packet, int length);

    // A run made progress: the clock of the no-progress bound starts again.
    void markProgress();
    bool roundTripKnown() const { return roundTrip_.measured(); }
    int sends(bool slow) const { return slow ? policy_.slowSends : policy_.sends; }

private:
    using Clock = std::chrono::steady_clock;

    bool send(const uint8_t* packet, int length);
    int waitMs(const ExchangeRequest& request, int send) const;
    bool progressBoundPassed(Clock::time_point exchangeBegan);

    std::shared_ptr<DatagramChannel> channel_;
    ExchangePolicy policy_;
    RoundTripTimer roundTrip_;
    Clock::duration sinceProgress_{};
    bool gaveUp_ = false;
    bool linkLost_ = false;    // the last exchange got no answer: the next ones are not repeated
};

// Whether an answer with a good CRC is the kind of answer a request expects.
bool answerMatches(AnswerKind kind, const uint8_t* answer, int received);
int answerCapacity(AnswerKind kind);

}  // namespace ConcertoLoader
}  // namespace Brenlow
