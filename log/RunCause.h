#pragma once
// The first cause of a run's failure, in words an operator can act on (what failed, where, why):
// noted where the failure is found, on whichever thread of the run, and carried by the run's
// report to the window, the summary and the JSON. Later notes are consequences and are dropped.

#include <memory>
#include <mutex>
#include <string>

class RunCause {
public:
    void note(const std::string& text);
    // Empty while nothing was noted.
    std::string text() const;

    // Gives the calling thread a cause for its lifetime, its notes prefixed with where they
    // come from (for example "Core 2"), and puts the previous one back.
    class Scope {
    public:
        Scope(std::shared_ptr<RunCause> cause, std::string where = {});
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<RunCause> previousCause;
        std::string previousWhere;
    };

private:
    mutable std::mutex mutex;
    std::string first;
};

// Notes into the calling thread's cause; nothing when it has none.
void noteRunCause(const std::string& text);
