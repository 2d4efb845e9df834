#pragma once
// Starts kelvane-devsim as a child process on its own loopback address and stops it by pid.

#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

constexpr int readyTimeoutMs = 5000;


class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    // True once the simulator printed its ready line; output holds what it printed otherwise.
    bool start(const std::vector<std::string>& arguments)
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            std::string program = KELVANE_DEVSIM;
            argv.push_back(program.data());
            std::vector<std::string> copy = arguments;
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            output_.append(buffer, size_t(n));
            if (output_.find("kelvane-devsim ready\n") != std::string::npos)
                return true;
        }
        return false;
    }

    // SIGTERM and wait; returns the exit status (or -signal).
    int stop() { return finish(SIGTERM); }
    // Power cut from outside: SIGKILL.
    int kill() { return finish(SIGKILL); }

    // Waits for the process to end by itself; -1000 when it is still running after timeoutMs.
    int waitExit(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                closeOutput();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1000;
    }

    const std::string& output() const { return output_; }
    bool running() const { return pid_ > 0; }

private:
    int finish(int signal)
    {
        if (pid_ <= 0)
            return 0;
        ::kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        closeOutput();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    void closeOutput()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

}  // namespace simtest
