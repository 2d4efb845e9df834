#pragma once
// How a loader client deals with answers that do not come: the loader protocol's own rule (one
// request, at most one answer, judged as it comes) or recovery of lost exchanges. Recovery
// detects a loss fast (the measured answer time of each kind of request) and gives up slowly
// (only when the exchange's whole time budget has passed).

struct ExchangePolicy {
    // The answer time-out of programming runs: what the process-wide loaderReceiveTimeoutMs is
    // set to (single shot: the wait for every answer; recovering: a plain request's whole budget,
    // and the time a healthy device may take for an erase, flash init or finish).
    static constexpr int runAnswerTimeoutMs = 5000;

    bool recover = false;
    int minAnswerMs = 0;         // floor of the loss time-out
    int maxAnswerMs = 0;         // its ceiling for requests answered at once, and its value before a measurement
    int slowBudgetMs = 0;        // whole budget of erase, flash init and finish (others: the answer time-out)
    int progressBoundMs = 0;     // exchange time without progress after which a client gives up

    static ExchangePolicy singleShot() { return {}; }
    static ExchangePolicy recovering() { return {true, 1, 1000, 15000, 60000}; }
};
