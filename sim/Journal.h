#pragma once
// JSON-lines record of everything the device received and sent.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace devsim {

struct JournalEntry {
    const char* direction;   // "in" or "out"
    const char* protocol;    // "udp" or "tcp"
    uint16_t port;           // the device's port
    std::string peer;        // address:port of the other side
    const uint8_t* data = nullptr;
    size_t length = 0;
    std::string decoded;     // command or request line
    std::string note;        // fault applied, mode, ...
};

class Journal {
public:
    // An empty path disables the journal. Throws std::runtime_error when the file cannot be opened.
    explicit Journal(const std::string& path);

    bool enabled() const { return file_.is_open(); }
    void write(const JournalEntry& entry);

private:
    std::ofstream file_;
    std::chrono::steady_clock::time_point start_;
};

std::string jsonEscape(const std::string& text);

}  // namespace devsim
