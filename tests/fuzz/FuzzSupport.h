#pragma once
// Shared by the libFuzzer targets: a datagram channel that hands out the fuzz input as the
// peer's datagrams, and a log stream that costs no disk and prints nothing.

#include "link/DatagramChannel.h"
#include "log/LogStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <unistd.h>

namespace fuzzsupport {

// Each receive returns the next queued datagram as a UDP socket would: whole, or nothing when
// it is longer than the caller's buffer. Sent datagrams are kept for the target to inspect.
class ScriptedChannel : public DatagramChannel {
public:
    void queue(std::vector<uint8_t> datagram) { answers.push_back(std::move(datagram)); }
    std::vector<std::vector<uint8_t>> sent;

    bool open() override { return true; }
    bool close() override { return true; }
    SendResult send(const void* data, int length) override
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        sent.emplace_back(bytes, bytes + std::max(length, 0));
        return SendResult::sent();
    }
    int receive(void* buffer, int capacity, int /*timeoutMs*/) override
    {
        if (answers.empty())
            return 0;
        std::vector<uint8_t> datagram = std::move(answers.front());
        answers.pop_front();
        if (datagram.size() > static_cast<size_t>(std::max(capacity, 0)))
            return 0;
        if (!datagram.empty())
            std::memcpy(buffer, datagram.data(), datagram.size());
        return static_cast<int>(datagram.size());
    }
    std::string name() override { return "fuzz"; }
    int discardPending() override { return 0; }

private:
    std::deque<std::vector<uint8_t>> answers;
};

// The log stream writes log.txt in the working directory and copies to standard error; a fuzzer
// logs on nearly every input. Built once with its file on /dev/null, and standard error's C++
// stream discarded (libFuzzer and the sanitizers report through the C library).
inline void silenceLog()
{
    static struct Discard : std::streambuf {
        int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } discard;
    char dir[] = "/tmp/kelvane-fuzz-XXXXXX";
    char cwd[4096];
    if (!mkdtemp(dir) || !getcwd(cwd, sizeof cwd))
        std::abort();
    const std::string link = std::string(dir) + "/log.txt";
    if (symlink("/dev/null", link.c_str()) != 0 || chdir(dir) != 0)
        std::abort();
    logStream();
    if (chdir(cwd) != 0)
        std::abort();
    unlink(link.c_str());
    rmdir(dir);
    std::cerr.rdbuf(&discard);
}

// A property the code under test promises, checked on every input.
inline void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

}  // namespace fuzzsupport
