#pragma once
// A plain loopback UDP peer for tests: every datagram it receives is handed to a script,
// whose replies (each with an optional delay) go back to the sender. Also records traffic.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// The few socket calls that differ between Winsock and POSIX.
namespace responder_socket {
#ifdef _WIN32
using Native = SOCKET;
using Length = int;
// SOCKET is unsigned, so a failure shows only as INVALID_SOCKET; a test for less than zero would
// never catch it.
inline bool valid(Native s) { return s != INVALID_SOCKET; }
inline void close(Native s) { ::closesocket(s); }
inline int poll(pollfd* p, unsigned long n, int timeoutMs) { return ::WSAPoll(p, n, timeoutMs); }
// Winsock counts its users; each responder holds one start-up.
inline void start()
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("WSAStartup");
}
inline void stop() { ::WSACleanup(); }
#else
using Native = int;
using Length = socklen_t;
inline bool valid(Native s) { return s >= 0; }
inline void close(Native s) { ::close(s); }
inline int poll(pollfd* p, nfds_t n, int timeoutMs) { return ::poll(p, n, timeoutMs); }
inline void start() {}
inline void stop() {}
#endif
}  // namespace responder_socket

struct Reply {
    Bytes bytes;
    // Counted from the previous reply, not from the request: delays of 50 and 30 send at about 50
    // and 80 ms.
    int delayMs = 0;
};

class ScriptedResponder {
public:
    using Script = std::function<std::vector<Reply>(const Bytes& request)>;

    explicit ScriptedResponder(Script script = {}) : script_(std::move(script))
    {
        responder_socket::start();
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The destructor does not run when a constructor throws, so each failure path here undoes
        // what was already acquired.
        if (!responder_socket::valid(fd_)) {
            responder_socket::stop();
            throw std::runtime_error("socket");
        }
        // The port stays 0, so the system picks a free one; getsockname below writes it back into
        // local.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            responder_socket::close(fd_);
            responder_socket::stop();
            throw std::runtime_error("bind");
        }
        responder_socket::Length length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedResponder()
    {
        // The worker sees the flag only between datagrams, so the join also waits for a running
        // script and its delays. The socket is closed after that, once the worker no longer reads
        // from it.
        stop_ = true;
        thread_.join();
        responder_socket::close(fd_);
        responder_socket::stop();
    }

    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    uint16_t port() const { return port_; }

    void setScript(Script script)
    {
        // Takes effect with the next datagram; one already being answered keeps its copy of the
        // old script.
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }

    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Waits until n requests have arrived.
    bool waitForRequests(size_t n, int timeoutMs = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts from construction, not from this call: a test that has seen two requests waits
        // for the next with n = 3.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
    }

    // Waits until n datagrams have gone out (a loopback datagram is queued at the peer once sent).
    bool waitForSent(size_t n, int timeoutMs = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_ >= n; });
    }

    // Sends to the peer of the last request, outside any script.
    void sendToPeer(const Bytes& bytes)
    {
        sockaddr_in peer;
        {
            // Released before sendTo, which locks the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!havePeer_)
                throw std::runtime_error("no peer yet");
            peer = peer_;
        }
        sendTo(bytes, peer);
    }

    uint16_t lastPeerPort() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Gives 0 before the first request, as peer_ starts zeroed.
        return ntohs(peer_.sin_port);
    }

private:
    void sendTo(const Bytes& bytes, const sockaddr_in& peer)
    {
        ::sendto(fd_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        std::lock_guard<std::mutex> lock(mutex_);
        ++sent_;
        changed_.notify_all();
    }

    void run()
    {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (responder_socket::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in peer{};
            responder_socket::Length length = sizeof peer;
            // A failed read (on Windows also a reset reported for an earlier send) is no datagram.
            const auto n = ::recvfrom(fd_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                      reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0)
                continue;
            // An empty datagram (n = 0) is recorded too, as a request without bytes.
            Bytes request(buffer.begin(), buffer.begin() + n);
            Script script;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                peer_ = peer;
                havePeer_ = true;
                // The copy runs outside the lock, so a script may itself call requests() or
                // setScript(), and a slow one does not block them for the test.
                script = script_;
                changed_.notify_all();
            }
            if (!script)
                continue;
            for (const Reply& reply : script(request)) {
                if (reply.delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
                sendTo(reply.bytes, peer);
            }
        }
    }

    responder_socket::Native fd_{};
    uint16_t port_ = 0;
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> requests_;
    size_t sent_ = 0;
    sockaddr_in peer_{};
    bool havePeer_ = false;
    std::thread thread_;
};

}  // namespace testsupport
