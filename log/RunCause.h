#pragma once
// The first cause of a run's failure, in words an operator can act on (what failed, where, why):
// each step of the run returns the cause it found, and the run keeps the first for its report,
// the window, the summary and the JSON. Later ones are consequences and are dropped. Read from
// any thread while the run goes on.

#include <mutex>
#include <string>

class RunCause {
public:
    // Kept when nothing was before it; an empty text is none.
    void note(const std::string& text);
    // Empty while nothing was noted.
    std::string text() const;

private:
    mutable std::mutex mutex;
    std::string first;
};
