#pragma once
// The loader port's seeded faults. Each kind draws from its own random stream, so
// switching one fault on does not change what another one does.

#include "sim/SimOptions.h"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace devsim {

struct AnswerPlan {
    bool drop = false;
    bool duplicate = false;
    bool corrupt = false;
    size_t corruptOffset = 0;
    uint8_t corruptMask = 0;
    int delayMs = 0;
    int duplicateDelayMs = 0;   // after the answer itself
    const char* note = "";
};

class FaultInjector {
public:
    enum class RequestFate { Handle, Drop, Stopped, AnswerStale };

    explicit FaultInjector(const SimOptions& options);

    // command: the request's byte 1; c28Command: a relayed request's inner command, or -1;
    // parameter: the request's first parameter.
    RequestFate onRequest(uint8_t command, int c28Command = -1, uint32_t parameter = 0);
    // True when the request just handled is the one after which the power fails.
    bool powerFailsNow() const;
    // command: of the request answered (its byte 1).
    AnswerPlan planAnswer(size_t length, uint8_t command);
    std::optional<uint32_t> errorFor(bool c28, uint8_t command, uint32_t parameter);

    long requests() const { return requests_; }

private:
    bool chance(std::mt19937_64& stream, double fraction);

    SimOptions options_;
    std::mt19937_64 dropRequestStream_, dropAnswerStream_, corruptStream_, duplicateStream_, lateStream_, jitterStream_;
    std::vector<ErrorRule> rules_;
    std::vector<ErrorRule> answerDrops_;
    std::vector<ErrorRule> requestDrops_;
    std::vector<ErrorRule> staleAnswers_;
    long requests_ = 0;
    long answers_ = 0;
};

}  // namespace devsim
