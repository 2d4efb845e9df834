#pragma once
// How a loader client deals with answers that do not come: the loader protocol's own rule (one
// request, at most one answer, judged as it comes) or recovery of lost exchanges. Recovery
// detects a loss fast (the measured answer time of each kind of request) and gives up slowly
// (only when the exchange's whole time budget has passed).

struct ExchangePolicy {
    // Every time-out and budget here, and the process-wide loaderReceiveTimeoutMs: no limit.
    static constexpr int noLimit = 0;
    // The answer time-out of programming runs: what the window sets loaderReceiveTimeoutMs to for
    // the single-shot client, and a recovering client's answerTimeoutMs.
    static constexpr int runAnswerTimeoutMs = 5000;
    // Loopback round trips through the UDP channel on a busy 2-core PC (kelvane-bench-pingpong
    // --tail; load 8, with and without two CPU-bound processes beside): median 24 to 30 us, 99 %
    // below 100 us, 99.9 % 3.8 to 4.5 ms, the slowest 12 to 32 ms. Every real loss pays the
    // floor, so it stays above the 99th percentile only; the rarer, later answers are learnt from
    // when they come (LoaderExchange), which raises the loss time-out while the host is busy.
    static constexpr int hostFloorMs = 1;
    // A link that duplicates or reorders answers, and any request that changes the loader's
    // state: a repeat sent too soon there adds an answer no count can place, so the loss time-out
    // stays above a busy host's scheduling delays (the 99.9th percentile above).
    static constexpr int busyHostFloorMs = 5;

    bool recover = false;
    // Recovering: a plain request's whole budget, and the time a healthy device may take for an
    // erase, flash init or finish (the single-shot client waits loaderReceiveTimeoutMs instead).
    int answerTimeoutMs = noLimit;
    int minAnswerMs = 0;         // floor of the loss time-out
    int maxAnswerMs = 0;         // its ceiling for requests answered at once, and its value before a measurement
    int slowBudgetMs = 0;        // whole budget of erase, flash init and finish (others: the answer time-out)
    int progressBoundMs = 0;     // exchange time without progress after which a client gives up
    // Quiet time on the link after which no answer to an earlier copy is expected any more: a
    // result that would change flash and may answer an earlier request waits for it, then is
    // asked for again.
    int settleMs = 0;

    static ExchangePolicy singleShot() { return {}; }
    static ExchangePolicy recovering()
    {
        return {true, runAnswerTimeoutMs, hostFloorMs, 1000, 15000, 60000, 100};
    }
    // As recovering, with another answer time-out (tests and benchmarks that end in silence fast).
    static ExchangePolicy recovering(int answerTimeoutMs)
    {
        ExchangePolicy policy = recovering();
        policy.answerTimeoutMs = answerTimeoutMs;
        return policy;
    }
};
