#include "loader/LoaderExchange.h"

#include "loader/LoaderClient.h"
#include "loader/LoaderPackets.h"
#include "log/LogStream.h"
#include "wire/Crc16.h"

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

LoaderExchange::LoaderExchange(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy)
    : channel_(std::move(channel)), policy_(policy), roundTrip_(policy.minAnswerMs, policy.maxAnswerMs)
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

bool LoaderExchange::sendOnly(const uint8_t* packet, int length)
{
    const int discarded = channel_->discardPending();
    if (discarded > 0)
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
    return send(packet, length);
}

// Repeats wait twice as long as the send before, so a device that is merely slow gets its chance.
int LoaderExchange::waitMs(const ExchangeRequest& request, int send) const
{
    const int longMs = loaderReceiveTimeoutMs;
    if (request.slow)
        return longMs;
    if (send == 1 && request.firstWaitMs >= 0)
        return request.firstWaitMs;
    long ms = roundTrip_.timeoutMs();
    for (int i = 1; i < send && ms < policy_.maxAnswerMs; ++i)
        ms *= 2;
    ms = std::min<long>(ms, policy_.maxAnswerMs);
    if (longMs > 0)
        ms = std::min<long>(ms, longMs);
    if (request.firstWaitMs > 0)
        ms = std::min<long>(ms, request.firstWaitMs);
    return static_cast<int>(std::max<long>(ms, 1));
}

ExchangeResult LoaderExchange::exchange(const ExchangeRequest& request)
{
    const auto began = Clock::now();
    ExchangeResult result;
    const int capacity = answerCapacity(request.answer);
    const int maxSends = request.repeatable && !linkLost_ ? sends(request.slow) : 1;
    const int discarded = channel_->discardPending();
    if (discarded > 0)
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";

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
    while (result.outcome != ExchangeResult::Answered && result.sends < maxSends) {
        if (progressBoundPassed(began)) {
            result.outcome = ExchangeResult::Abandoned;
            break;
        }
        ++result.sends;
        const bool sent = send(request.packet, request.length);
        const int wait = waitMs(request, request.earlierSends + result.sends);
        const auto sentAt = Clock::now();
        const auto deadline = sentAt + std::chrono::milliseconds(wait);
        std::string problem = sent ? "no answer" : "send failed";
        for (;;) {
            int remaining = 0;   // no limit
            if (wait > 0) {
                const auto left = deadline - Clock::now();
                if (left <= Clock::duration::zero())
                    break;
                remaining = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            std::vector<uint8_t> answer(static_cast<size_t>(capacity), 0);
            std::string refusal;
            const int received = channel_->receiveQuietly(answer.data(), capacity, remaining, refusal);
            if (received < 0)
                continue;
            if (received == 0) {
                if (!refusal.empty()) {
                    result.refusal = refusal;
                    const std::string reason = refusal.substr(0, refusal.find('\n'));
                    problem = reason == "CRC error" ? "damaged answer" : "refused answer: " + reason;
                }
                break;
            }
            if (!checkCrc(answer.data(), received)) {
                problem = "damaged answer";
                break;
            }
            if (!answerMatches(request.answer, answer.data(), received))
                continue;
            if (result.sends == 1 && request.earlierSends == 0 && !request.slow && sent)
                roundTrip_.sample(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
            result.outcome = ExchangeResult::Answered;
            result.answer = std::move(answer);
            result.received = received;
            break;
        }
        if (result.outcome != ExchangeResult::Answered)
            note(problem);
    }
    if (result.outcome == ExchangeResult::Answered) {
        linkLost_ = false;
        if (result.sends > 1)
            logStream() << "Recovered " << request.what << " (" << result.problems << "): answered after "
                        << result.sends << " sends\n";
    } else if (result.outcome == ExchangeResult::Unanswered) {
        if (maxSends > 1)
            linkLost_ = true;
    }
    sinceProgress_ += Clock::now() - began;
    return result;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
