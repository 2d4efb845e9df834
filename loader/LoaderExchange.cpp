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
// Answers after which the time learnt from a late answer is halved: a host's busy spell passes.
constexpr int lateDecay = 512;

int largestAnswer()
{
    int largest = 0;
    for (AnswerKind kind : {AnswerKind::Status, AnswerKind::Crc, AnswerKind::DeviceInfo, AnswerKind::RamData})
        largest = std::max(largest, answerCapacity(kind));
    return largest;
}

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
    const SendResult sent = channel_->send(packet, length);
    if (sent)
        return true;
    if (sendFailure_.empty())
        sendFailure_ = sent.failure;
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
    // The single-shot client's wait is the process-wide one; a recovering client's start wait is
    // its policy's.
    const int timeoutMs = request.budgetMs.value_or(policy_.recover ? policy_.answerTimeoutMs : loaderReceiveTimeoutMs);
    if (request.delivery == Delivery::AsItComes)
        result.received = receiveAsItComes(result.answer.data(), capacity, timeoutMs);
    else
        result.received = channel_->receive(result.answer.data(), capacity, timeoutMs);
    result.outcome = result.received > 0 ? ExchangeResult::Answered : ExchangeResult::Unanswered;
    return result;
}

// Silence is what a request sent as it comes expects (a start): it is no failure and goes
// unlogged; a datagram that came and was refused is logged as the channel words it.
int LoaderExchange::receiveAsItComes(uint8_t* buffer, int capacity, int timeoutMs)
{
    const bool limited = timeoutMs != ExchangePolicy::noLimit;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = deadline - Clock::now();
        if (limited && left <= Clock::duration::zero())
            return 0;
        std::string refusal;
        const Micros wait = limited ? std::max(std::chrono::ceil<Micros>(left), Micros(1)) : Micros::zero();
        const int received = channel_->receiveQuietly(buffer, capacity, wait, refusal);
        if (received < 0)
            continue;
        if (received == 0 && !refusal.empty())
            logStream() << refusal;
        return received;
    }
}

std::chrono::milliseconds LoaderExchange::answerBudget() const
{
    return std::chrono::milliseconds(std::max(policy_.answerTimeoutMs, ExchangePolicy::noLimit));
}

std::chrono::microseconds LoaderExchange::settleQuiet() const
{
    // Our own copies' answers come within their loss time-out or not at all; answers the link
    // itself duplicates or holds back may come later.
    const Micros rto = general_.measured() ? 4 * general_.timeout() : Micros(ms(policy_.settleMs));
    const Micros own = std::max(rto, 2 * lateFloor_);
    return std::min(unexplained_ ? std::max(Micros(ms(policy_.settleMs)), own) : own, Micros(ms(policy_.maxAnswerMs)));
}

int LoaderExchange::copiesStillOwed() const
{
    return Clock::now() - lastOwedAt_ < settleQuiet() ? outstanding_ : 0;
}

std::optional<int> LoaderExchange::countedCopiesOwed() const
{
    const bool strayOfLate = lastStrayAt_ != Clock::time_point() && Clock::now() - lastStrayAt_ < ms(policy_.settleMs);
    if (!policy_.recover || unexplained_ || strayOfLate)
        return std::nullopt;
    return copiesStillOwed();
}

int LoaderExchange::settle()
{
    const Micros quiet = settleQuiet();
    // A link that never falls quiet is not waited for without end.
    const auto until = Clock::now() + 4 * quiet;
    const int capacity = largestAnswer();
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity), 0);
    int dropped = 0;
    while (Clock::now() < until) {
        std::string refusal;
        const int received = channel_->receiveQuietly(buffer.data(), capacity, quiet, refusal);
        if (received == 0 && refusal.empty())
            break;
        ++dropped;
    }
    outstanding_ = 0;
    return dropped;
}

void LoaderExchange::learnLateAnswer(uint8_t command, bool slow, Clock::duration sinceFirst)
{
    ++spuriousRepeats_;
    const auto taken = std::chrono::duration_cast<Micros>(sinceFirst);
    timerOf(command).sample(taken);
    if (!slow)
        general_.sample(taken);
    raiseLateFloor(taken);
    backoff_[command] = 0;
}

// One stall of the host (tens of milliseconds) must not make every later loss wait that long:
// the floor at most doubles per late answer, so only a host that keeps answering late drives
// it up, and a lone outlier costs one repeat more, not a slower recovery for the run.
void LoaderExchange::raiseLateFloor(Micros late)
{
    lateFloor_ = std::max(lateFloor_, std::min(late, 2 * lateFloor_ + ms(policy_.minAnswerMs)));
    sinceLate_ = 0;
}

void LoaderExchange::noteExtraAnswer(std::optional<Clock::time_point> arrivedAt)
{
    if (watchedCopies_ <= 0) {
        // No copy of ours explains it: the link duplicates answers, or delays them past later ones.
        if (outstanding_ <= 0)
            unexplained_ = true;
        return;
    }
    if (--watchedCopies_ > 0)
        return;
    // Once an exchange has ended cleanly since those copies went, the datagram may as well be
    // any earlier copy's still owed (a lost request's copy is never answered): it tells nothing
    // of how late their answers come.
    if (exchangedSinceWatch_)
        return;
    const auto now = Clock::now();
    // Later than a link's own delays (the settle time) an answer seen as it came is taken for
    // another request's; one found queued may have waited there since long before. A slow
    // request's copies and probes are answered after the device's work, however long it took.
    const Micros ceiling = std::min(ms(policy_.settleMs), ms(policy_.maxAnswerMs));
    if (arrivedAt && !watchSlow_ && now - watchSince_ > ceiling) {
        unexplained_ = true;
        return;
    }
    ++spuriousRepeats_;
    // On a link that duplicates or reorders, the datagram may as well be such a copy, and a slow
    // request's lateness is the device's work: neither shows anything about this host's delays.
    if (unexplained_ || watchSlow_)
        return;
    // The copies' first answer came after the loss was declared, and before the extra one was
    // seen: at most this late. One found queued may have waited there long; its time is only
    // a bound, so the floor grows to twice the wait that declared the loss, no more: a host that
    // is later still shows it again, and the floor doubles again.
    Micros late = std::chrono::duration_cast<Micros>(arrivedAt.value_or(now) - watchSince_);
    if (!arrivedAt)
        late = std::min(late, 2 * watchWait_);
    raiseLateFloor(std::min(late, ceiling));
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
    // A host that answered this late before, without a loss, may do so again.
    wait = std::max(wait, lateFloor_ + lateFloor_ / 4);
    for (int i = 1; i < n && wait < ceiling; ++i)
        wait *= 2;
    // A healthy device answers within the answer time-out, the single-shot client's wait. A slow
    // request's first send is not probed before it on a link that has lost nothing: an erase that
    // is merely slow (a worn sector) then meets exactly the datagrams a single-shot client sends.
    // Once that has passed, or once the link has lost anything (its datagrams differ from a
    // single-shot client's anyway), the probes and repeats wait the measured time, so the budget
    // holds several. A probe of a device still at work is answered after it: it costs a probe.
    if (request.slow && firstSend)
        wait = std::max(wait, Micros(answerBudget().count() > 0 ? answerBudget() : ms(policy_.maxAnswerMs)));
    // A repeat of a request that changes the loader's state draws a refusal that the count of
    // outstanding answers must place: none is sent within a busy host's delays.
    const bool changesState = request.answer == AnswerKind::Status && request.repeatable;
    const Micros floor = unexplained_ || changesState
        ? std::max(ms(policy_.minAnswerMs), ms(ExchangePolicy::busyHostFloorMs))
        : ms(policy_.minAnswerMs);
    return std::max(std::min(wait, ceiling), floor);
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
    const int budgetMs = request.slow ? policy_.slowBudgetMs : request.budgetMs.value_or(policy_.answerTimeoutMs);
    const auto deadline = budgetMs == ExchangePolicy::noLimit ? Clock::time_point::max()
                                                              : began + std::chrono::milliseconds(budgetMs);
    const int discarded = channel_->discardPending();
    if (discarded > 0) {
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
        lossSeen_ = true;
        noteExtraAnswer(std::nullopt);
        lastStrayAt_ = Clock::now();
    }
    // On a link that duplicates, a discarded datagram may be a copy the link made, not one of
    // the answers still owed to our copies.
    if (!unexplained_)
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
    auto lastSentAt = Clock::time_point();
    Micros firstWait{};
    bool settled = false;   // once in this exchange, for a state error nothing counted explains
    bool timed = true;      // the answer's time is the link's (no settle waited before it was taken)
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
            lastSentAt = Clock::now();
            if (result.sends == 1)
                firstSentAt = lastSentAt;
        }
        ++waits;
        // Until the loader has answered once, silence to a device-info request means it is not
        // there yet, not a loss: the whole budget is waited.
        const bool absentYet = request.answer == AnswerKind::DeviceInfo && !general_.measured();
        const int backoff = backoff_.count(request.packet[1]) ? backoff_.at(request.packet[1]) : 0;
        const auto waitUntil = absentYet
            ? deadline
            : std::min(deadline, Clock::now() + lossTimeout(request, request.earlierSends + backoff + waits,
                                                            waits == 1 && request.earlierSends == 0 && !lossSeen_));
        if (waits == 1)
            firstWait = std::chrono::duration_cast<Micros>(waitUntil - Clock::now());
        std::string problem = sent ? "no answer" : "send failed";
        bool probeAnswered = false;
        bool answerArrived = false;   // but unreadable: the device is idle, a repeat goes at once
        for (;;) {
            // Once the wait is over, one more look (and another after each datagram): a thread
            // that woke late still takes the answer that came meanwhile, rather than repeat.
            const auto left = waitUntil - Clock::now();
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
            // Counted copies that could no longer be answered explain nothing: a state error
            // then is this request's own (a repeat's shows the first copy done).
            if (copiesStillOwed() > 0 && stateError(answer.data(), received)) {
                noteExtraAnswer(Clock::now());
                lastStrayAt_ = Clock::now();
                --outstanding_;
                problem = "state error while earlier answers were outstanding";
                if (request.repeatable && !probing)
                    break;
                continue;
            }
            // Where the link has shown lost, duplicated or late answers, a state error may still
            // be an earlier request's (one that answers our repeat of a status request is most
            // likely its own, unless the link has shown answers no count of ours explains; a read
            // changes no state and is hardly ever refused by it): the link settles, and a
            // repeatable request is asked again (for one that is not, its caller's check decides).
            // A late refusal of an earlier repeat can also meet a status request's first copy:
            // then the copy's own answer still comes, and only then is it asked again. Where
            // nothing comes, the refusal was its own (a repeat would pass it for done).
            const bool firstStatusCopy = !unexplained_ && request.answer == AnswerKind::Status && result.sends == 1;
            if (!settled && request.repeatable && !probing && answersInDoubt() &&
                (unexplained_ || request.answer != AnswerKind::Status || firstStatusCopy) &&
                stateError(answer.data(), received)) {
                settled = true;
                if (settle() > 0 || !firstStatusCopy) {
                    problem = "state error while earlier answers may be outstanding";
                    break;
                }
                result.outcome = ExchangeResult::Answered;
                result.answer = std::move(answer);
                result.received = received;
                timed = false;
                break;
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
            noteExtraAnswer(Clock::now());
            // A probe's late answer can never pass for another request's.
            if (answer[1] != answerDeviceInfo)
                lastStrayAt_ = Clock::now();
            outstanding_ = std::max(outstanding_ - 1, 0);
            lossSeen_ = true;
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
        const auto now = Clock::now();
        // Answers as late as half the learnt time keep it; quieter ones let it fall. A slow
        // request's time is the device's work, which its kind's own timer covers.
        if (timed && result.sends == 1 && !request.slow && now - firstSentAt >= lateFloor_ / 2)
            sinceLate_ = 0;
        if (++sinceLate_ >= lateDecay) {
            lateFloor_ /= 2;
            sinceLate_ = 0;
        }
        // An answer after a repeat may be either copy's: only a single send measures the time,
        // unless the answer came sooner after the repeat than any answer can (the first copy's).
        const bool tooSoon = general_.measured() && now - lastSentAt < general_.shortest() / 2;
        if (result.sends > 1 && !probing && tooSoon) {
            learnLateAnswer(request.packet[1], request.slow, now - firstSentAt);
        } else if (timed && result.sends == 1 && request.earlierSends == 0) {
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
    if (result.outcome == ExchangeResult::Answered && result.sends - 1 + probes > 0) {
        outstanding_ = std::min(outstanding_ + result.sends - 1 + probes, maxOutstanding);
        lastOwedAt_ = Clock::now();
    }
    // Copies left without their own answer: one that still comes shows it was late, not lost.
    const bool copiesLeft = result.sends > (result.outcome == ExchangeResult::Answered ? 1 : 0);
    exchangedSinceWatch_ = !copiesLeft;
    if (copiesLeft) {
        watchedCopies_ = result.sends - (result.outcome == ExchangeResult::Answered ? 1 : 0) + probes;
        watchSince_ = firstSentAt;
        watchWait_ = firstWait;
        watchSlow_ = request.slow;
    }
    if (result.outcome != ExchangeResult::Answered || waits > 1)
        lossSeen_ = true;
    sinceProgress_ += Clock::now() - began;
    return result;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
