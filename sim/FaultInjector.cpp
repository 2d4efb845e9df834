/*
 * Decides what goes wrong with each loader request and its answer, from counted rules and seeded
 * random draws. onRequest numbers the request and settles its fate, powerFailsNow reads that same
 * number, errorFor looks for an error code to report instead, and planAnswer sets the delay, loss,
 * damage or repetition of the answer. The rule lists are the injector's own copies and are used up
 * as they match, so calling a deciding method twice for one packet spends rules and advances
 * streams twice.
 */
#include "sim/FaultInjector.h"

namespace devsim {

namespace {

// One use of a rule that applies: a rule with a count is spent by it (-1: never spent).
void spend(ErrorRule& rule)
{
    // A count of 0 does not reach this point because both callers skip such rules, so a count of 2
    // goes to 1, then 0, and the rule is dead from then on.
    if (rule.count > 0)
        --rule.count;
}

// Whether a command-and-count rule takes this request (and counts it).
bool takes(std::vector<ErrorRule>& rules, uint8_t command, int c28Command = -1)
{
    for (ErrorRule& rule : rules) {
        // A c28 rule is compared with the relayed inner command, any other rule with the outer
        // one.
        if (rule.count == 0 || (rule.c28 ? int(rule.command) != c28Command : rule.command != command))
            continue;
        spend(rule);
        return true;
    }
    return false;
}

// The first rule for this loader's command (at this address, where the rule names one) that is
// not used up; it is used once.
const ErrorRule* firstTaking(std::vector<ErrorRule>& rules, bool c28, uint8_t command, uint32_t parameter)
{
    for (ErrorRule& rule : rules) {
        if (rule.count == 0 || rule.c28 != c28 || rule.command != command ||
            (rule.address && *rule.address != parameter))
            continue;
        spend(rule);
        return &rule;
    }
    return nullptr;
}

}  // namespace

// Multiplying the seed by 4 keeps neighbouring seeds apart in the first four streams: seed 1 gives
// 5 to 8, seed 2 gives 9 to 12.
FaultInjector::FaultInjector(const SimOptions& options)
    : options_(options),
      dropRequestStream_(options.seed * 4 + 1),
      dropAnswerStream_(options.seed * 4 + 2),
      corruptStream_(options.seed * 4 + 3),
      duplicateStream_(options.seed * 4 + 4),
      lateStream_((options.seed ^ 0x1A7E5EEDull) * 4 + 1),
      jitterStream_((options.seed ^ 0x0717E2ull) * 4 + 3),
      rules_(options.errorRules),
      answerDrops_(options.answerDrops),
      requestDrops_(options.requestDrops),
      staleAnswers_(options.staleAnswers)
{
}

bool FaultInjector::chance(std::mt19937_64& stream, double fraction)
{
    // A disabled fault leaves its stream untouched.
    if (fraction <= 0.0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(stream) < fraction;
}

FaultInjector::RequestFate FaultInjector::onRequest(uint8_t command, int c28Command, uint32_t parameter)
{
    ++requests_;
    // With stopAfter 3, requests 1 to 3 go on and the fourth is the first one stopped.
    if (options_.stopAfter >= 0 && requests_ > options_.stopAfter)
        return RequestFate::Stopped;
    if (firstTaking(staleAnswers_, false, command, parameter))
        return RequestFate::AnswerStale;
    if (takes(requestDrops_, command, c28Command))
        return RequestFate::Drop;
    if (chance(dropRequestStream_, options_.dropRequests))
        return RequestFate::Drop;
    return RequestFate::Handle;
}

bool FaultInjector::powerFailsNow() const
{
    // This stays true for later requests too, and a limit of 0 holds before the first request.
    return options_.powerLossAfter >= 0 && requests_ >= options_.powerLossAfter;
}

AnswerPlan FaultInjector::planAnswer(size_t length, uint8_t command)
{
    AnswerPlan plan;
    ++answers_;
    // A drop by rule returns before any random draw, so it does not advance the streams.
    if (takes(answerDrops_, command)) {
        plan.drop = true;
        plan.note = "answer dropped";
        return plan;
    }
    plan.delayMs = options_.delayMs;
    // Drawn outside the condition below, so the stream advances whether or not lateEvery already
    // makes this answer late.
    const bool lateByChance = chance(lateStream_, options_.lateAnswers);
    if ((options_.lateEvery > 0 && answers_ % options_.lateEvery == 0) || lateByChance) {
        plan.delayMs += options_.lateMs;
        plan.note = "late";
    }
    if (chance(jitterStream_, options_.jitterAnswers)) {
        // Jitter adds to the fixed and late delays, but its note replaces "late".
        plan.delayMs += std::uniform_int_distribution<int>(options_.jitterMinMs, options_.jitterMaxMs)(jitterStream_);
        plan.note = "jittered";
    }
    if (chance(dropAnswerStream_, options_.dropAnswers)) {
        plan.drop = true;
        plan.note = "answer dropped";
        return plan;
    }
    // The draw comes before the length test, and an empty answer must not get further because
    // length - 1 would wrap around. The mask is never 0.
    if (chance(corruptStream_, options_.corruptAnswers) && length > 0) {
        plan.corrupt = true;
        plan.corruptOffset = std::uniform_int_distribution<size_t>(0, length - 1)(corruptStream_);
        plan.corruptMask = uint8_t(std::uniform_int_distribution<int>(1, 255)(corruptStream_));
        plan.note = "answer corrupted";
    }
    plan.duplicate = chance(duplicateStream_, options_.duplicateAnswers);
    if (plan.duplicate && options_.duplicateDelayMs > 0)
        plan.duplicateDelayMs = std::uniform_int_distribution<int>(0, options_.duplicateDelayMs)(duplicateStream_);
    return plan;
}

std::optional<uint32_t> FaultInjector::errorFor(bool c28, uint8_t command, uint32_t parameter)
{
    if (const ErrorRule* rule = firstTaking(rules_, c28, command, parameter))
        return rule->code;
    return std::nullopt;
}

}  // namespace devsim
