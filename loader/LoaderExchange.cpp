#include "loader/LoaderExchange.h"

#include "loader/LoaderClient.h"
#include "loader/LoaderPackets.h"
#include "log/LogStream.h"
#include "wire/Crc16.h"
#include "wire/LoaderErrors.h"

#include <algorithm>
#include <utility>

namespace Brenlow {
namespace ConcertoLoader {

using namespace loaderpacket;

int answerCapacity(AnswerKind kind)
{
    switch (kind) {
    case AnswerKind::Status: return statusAnswerSize;
    case AnswerKind::Crc: return crcAnswerSize;
    case AnswerKind::DeviceInfo: return deviceInfoAnswerSize;
    case AnswerKind::RamData: return ramDataAnswerSize;
    }
    return statusAnswerSize;
}

bool answerMatches(AnswerKind kind, const uint8_t* answer, int received)
{
    const uint8_t type = answer[1];
    // An error status may stand in for any answer; a status that reports success answers
    // only a status request.
    const bool errorStatus = type == answerStatus && received >= 8 && getU32(answer + 4) != 0;
    switch (kind) {
    case AnswerKind::Status: return type == answerStatus;
    case AnswerKind::Crc: return type == answerCrc || errorStatus;
    case AnswerKind::DeviceInfo: return type == answerDeviceInfo || errorStatus;
    case AnswerKind::RamData: return errorStatus || (type != answerStatus && type != answerCrc && type != answerDeviceInfo);
    }
    return false;
}

namespace {

using Micros = std::chrono::microseconds;

Micros ms(int value) { return std::chrono::milliseconds(value); }

// Beyond this many, answers still to come are most likely lost ones.
constexpr int maxOutstanding = 8;
// Doublings of a kind's loss time-out carried over to its next request.
constexpr int maxBackoff = 6;

// The refusal a loader that keeps state gives a repeat (a second begin, init, start, a finish
// with the flash closed): what a late answer of an earlier copy may carry.
bool stateError(const uint8_t* answer, int received)
{
    if (answer[1] != answerStatus || received < 8)
        return false;
    const uint32_t code = getU32(answer + 4);
    return code == ERR_INVALID_STATE || code == ERR_INVALID_NEW_STATE || code == ERR_FLASH_INIT;
}

}  // namespace

LoaderExchange::LoaderExchange(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy)
    : channel_(std::move(channel)), policy_(policy), general_(ms(policy.minAnswerMs), ms(policy.maxAnswerMs))
{
}

void LoaderExchange::markProgress()
{
    sinceProgress_ = {};
    gaveUp_ = false;
}

bool LoaderExchange::progressBoundPassed(Clock::time_point exchangeBegan)
{
    if (gaveUp_)
        return true;
    if (policy_.progressBoundMs <= 0)
        return false;
    if (sinceProgress_ + (Clock::now() - exchangeBegan) < std::chrono::milliseconds(policy_.progressBoundMs))
        return false;
    gaveUp_ = true;
    logStream() << "ERROR: No progress for " << policy_.progressBoundMs / 1000
                << " s: the device answers too slowly or not at all. Giving up\n";
    return true;
}

bool LoaderExchange::send(const uint8_t* packet, int length)
{
    if (channel_->send(packet, length))
        return true;
    logStream() << "\nBuffer send error\n";
    return false;
}

bool LoaderExchange::discardAndSend(const uint8_t* packet, int length)
{
    const int discarded = channel_->discardPending();
    if (discarded > 0)
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
    return send(packet, length);
}

ExchangeResult LoaderExchange::asItComes(const ExchangeRequest& request)
{
    ExchangeResult result;
    result.sends = 1;
    result.sendFailed = !discardAndSend(request.packet, request.length);
    const int capacity = answerCapacity(request.answer);
    result.answer.assign(static_cast<size_t>(capacity), 0);
    const int timeoutMs = request.budgetMs >= 0 ? request.budgetMs : loaderReceiveTimeoutMs;
    result.received = channel_->receive(result.answer.data(), capacity, timeoutMs);
    result.outcome = result.received > 0 ? ExchangeResult::Answered : ExchangeResult::Unanswered;
    return result;
}

std::chrono::milliseconds LoaderExchange::answerBudget() const
{
    return std::chrono::milliseconds(std::max(loaderReceiveTimeoutMs, 0));
}

RoundTripTimer& LoaderExchange::timerOf(uint8_t command)
{
    auto found = byCommand_.find(command);
    if (found == byCommand_.end())
        found = byCommand_.emplace(command, RoundTripTimer(ms(policy_.minAnswerMs), ms(policy_.maxAnswerMs))).first;
    return found->second;
}

// Each kind of request has its own answer time (a program includes the flash's work, an erase
// is the erase). Until a kind is measured, any request's round trip stands in for a quick one;
// a slow one waits the ceiling. Every wait after another doubles, so a merely slow device gets
// its chance, and a busy machine's late answers cost repeats, not the run.
LoaderExchange::Clock::duration LoaderExchange::lossTimeout(const ExchangeRequest& request, int n,
                                                           bool firstSend) const
{
    const uint8_t command = request.length > 1 ? request.packet[1] : 0;
    const auto own = byCommand_.find(command);
    Micros wait = ms(policy_.maxAnswerMs);
    if (own != byCommand_.end() && own->second.measured())
        wait = own->second.timeout();
    else if (!request.slow && general_.measured())
        wait = general_.timeout();
    const Micros ceiling = request.slow ? ms(policy_.slowBudgetMs) : ms(policy_.maxAnswerMs);
    for (int i = 1; i < n && wait < ceiling; ++i)
        wait *= 2;
    // A healthy device answers within the answer time-out, the single-shot client's wait. A slow
    // request's first send is not probed before it: an erase that is merely slow (a worn sector)
    // then meets exactly the datagrams a single-shot client sends. Once that has passed, something
    // was lost: the probes and repeats wait the measured time, so the budget holds several.
    if (request.slow && firstSend)
        wait = std::max(wait, Micros(answerBudget().count() > 0 ? answerBudget() : ms(policy_.maxAnswerMs)));
    return std::max(std::min(wait, ceiling), ms(policy_.minAnswerMs));
}

ExchangeResult LoaderExchange::exchange(const ExchangeRequest& request)
{
    if (!policy_.recover || request.delivery == Delivery::AsItComes)
        return asItComes(request);
    const auto began = Clock::now();
    ExchangeResult result;
    // A slow request's probe is answered with device information: room for it too.
    const int capacity = request.slow ? std::max(answerCapacity(request.answer), answerCapacity(AnswerKind::DeviceInfo))
                                      : answerCapacity(request.answer);
    const int budgetMs = request.slow ? policy_.slowBudgetMs : request.budgetMs >= 0 ? request.budgetMs
                                                                                      : loaderReceiveTimeoutMs;
    const auto deadline = budgetMs > 0 ? began + std::chrono::milliseconds(budgetMs) : Clock::time_point::max();
    const int discarded = channel_->discardPending();
    if (discarded > 0) {
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
        lossSeen_ = true;
    }
    outstanding_ = std::max(outstanding_ - discarded, 0);

    std::string lastProblem;
    int repeats = 0;
    auto note = [&](const std::string& problem) {
        if (problem == lastProblem) {
            ++repeats;
            const size_t at = result.problems.rfind(problem);
            result.problems = result.problems.substr(0, at) + problem + " x" + std::to_string(repeats);
            return;
        }
        result.problems += (result.problems.empty() ? "" : ", ") + problem;
        lastProblem = problem;
        repeats = 1;
    };
    // A slow request is not simply sent again when its answer is late: that would queue a second
    // erase behind the first. A device-info request asks whether the device is there and idle;
    // its answer before the status means the request or its answer was lost.
    const auto probe = shortRequest(cmdGetDeviceInfo);
    bool probing = false;
    int waits = 0;
    int probes = 0;
    auto firstSentAt = Clock::time_point();
    while (result.outcome != ExchangeResult::Answered) {
        if (progressBoundPassed(began)) {
            result.outcome = ExchangeResult::Abandoned;
            break;
        }
        bool sent = true;
        if (probing) {
            send(probe.data(), shortRequestSize);
            ++probes;
        } else {
            ++result.sends;
            sent = send(request.packet, request.length);
            if (result.sends == 1)
                firstSentAt = Clock::now();
        }
        ++waits;
        // Until the loader has answered once, silence to a device-info request means it is not
        // there yet, not a loss: the whole budget is waited.
        const bool absentYet = request.answer == AnswerKind::DeviceInfo && !general_.measured();
        const int backoff = backoff_.count(request.packet[1]) ? backoff_.at(request.packet[1]) : 0;
        const auto waitUntil = absentYet
            ? deadline
            : std::min(deadline, Clock::now() + lossTimeout(request, request.earlierSends + backoff + waits,
                                                            waits == 1 && request.earlierSends == 0));
        std::string problem = sent ? "no answer" : "send failed";
        bool probeAnswered = false;
        bool answerArrived = false;   // but unreadable: the device is idle, a repeat goes at once
        for (;;) {
            const auto left = waitUntil - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            std::vector<uint8_t> answer(static_cast<size_t>(capacity), 0);
            std::string refusal;
            const Micros wait = waitUntil == Clock::time_point::max()
                ? Micros::zero()
                : std::max(std::chrono::ceil<Micros>(left), Micros(1));
            const int received = channel_->receiveQuietly(answer.data(), capacity, wait, refusal);
            if (received < 0)
                continue;
            if (received == 0) {
                if (!refusal.empty()) {
                    result.refusal = refusal;
                    const std::string reason = refusal.substr(0, refusal.find('\n'));
                    problem = reason == "CRC error" ? "damaged answer" : "refused answer: " + reason;
                    // A refused datagram ends the wait of a request that may go again at once.
                    answerArrived = true;
                    if (request.repeatable)
                        break;
                    continue;
                }
                break;
            }
            if (!checkCrc(answer.data(), received)) {
                problem = "damaged answer";
                answerArrived = true;
                if (request.repeatable)
                    break;
                continue;
            }
            if (outstanding_ > 0 && stateError(answer.data(), received)) {
                --outstanding_;
                problem = "state error while earlier answers were outstanding";
                if (request.repeatable && !probing)
                    break;
                continue;
            }
            if (answerMatches(request.answer, answer.data(), received)) {
                result.outcome = ExchangeResult::Answered;
                result.answer = std::move(answer);
                result.received = received;
                break;
            }
            if (probing && answer[1] == answerDeviceInfo) {
                probeAnswered = true;
                --probes;
                break;
            }
            outstanding_ = std::max(outstanding_ - 1, 0);
        }
        if (result.outcome == ExchangeResult::Answered)
            break;
        // Whatever arrives in answer to a probe, even damaged, shows the device idle.
        probeAnswered = probeAnswered || (probing && answerArrived);
        if (!probing)
            note(problem);
        if (!request.repeatable || Clock::now() >= deadline)
            break;
        if (request.slow)
            probing = probing ? !probeAnswered : !answerArrived;
    }
    if (result.outcome == ExchangeResult::Answered) {
        // An answer after a repeat may be either copy's: only a single send measures the time.
        if (result.sends == 1 && request.earlierSends == 0) {
            const auto taken = std::chrono::duration_cast<Micros>(Clock::now() - firstSentAt);
            timerOf(request.packet[1]).sample(taken);
            if (!request.slow)
                general_.sample(taken);
            backoff_[request.packet[1]] = 0;
        } else if (result.sends > 1) {
            // No time was measured; as with TCP's backed-off time-out, the next request of this
            // kind starts from the longer wait, so a device that has become slow is not flooded
            // with copies whose late answers would meet later requests.
            int& kindBackoff = backoff_[request.packet[1]];
            kindBackoff = std::min(kindBackoff + 1, maxBackoff);
        }
    }
    // Every copy but the one answered may still be answered, and every probe not answered yet;
    // an exchange that got no answer at all most likely lost its copies.
    if (result.outcome == ExchangeResult::Answered)
        outstanding_ = std::min(outstanding_ + result.sends - 1 + probes, maxOutstanding);
    if (result.outcome != ExchangeResult::Answered || waits > 1)
        lossSeen_ = true;
    sinceProgress_ += Clock::now() - began;
    return result;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
