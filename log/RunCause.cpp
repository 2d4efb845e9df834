/*
 * Stores the first non-empty text under a mutex and hands readers a copy.
 */
#include "log/RunCause.h"

void RunCause::note(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (first.empty())
        first = text;
}

std::string RunCause::text() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return first;
}
