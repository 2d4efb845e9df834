#pragma once
// How a loader client deals with answers that do not come: the loader protocol's own rule (one
// request, at most one answer, judged as it comes) or recovery of single lost exchanges.

struct ExchangePolicy {
    bool recover = false;
    int sends = 1;               // of a request answered at once, repeats included
    int slowSends = 1;           // of a request the device works on first (erase, flash init and finish)
    int minAnswerMs = 0;         // bounds of the answer time-out adapted to the round trip
    int maxAnswerMs = 0;
    int progressBoundMs = 0;     // exchange time without progress after which a client gives up

    static ExchangePolicy singleShot() { return {}; }
    static ExchangePolicy recovering() { return {true, 8, 3, 20, 1000, 60000}; }
};
