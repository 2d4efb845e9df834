#pragma once
// Collects what the log stream hands to the window, so tests can compare exact log texts.

#include "log/LogStream.h"

#include <mutex>
#include <string>

namespace testsupport {

class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        text().clear();
        setLogTextHook(&LogCapture::append);
    }
    ~LogCapture() { setLogTextHook(nullptr); }

    std::string str() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return text();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        text().clear();
    }

private:
    static void append(const std::string& piece)
    {
        std::lock_guard<std::mutex> lock(mutex());
        text() += piece;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
};

}  // namespace testsupport
