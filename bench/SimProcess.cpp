/*
 * Starts a child process with its standard output on a pipe and holds the constructor until the
 * child prints its ready line, so a constructed object means a simulator that has reported ready.
 * The destructor asks the child to end and waits for it.
 */
#include "SimProcess.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held the write end, a child that died early would never show as end of
    // file, and the loop below would hang.
    close(out[1]);
    // The simulator says when every port is bound.
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines))
        ready = std::strstr(line, "kelvane-devsim ready") != nullptr;
    std::fclose(lines);
    // The destructor does not run for a constructor that throws, so the child is killed and reaped
    // here.
    if (!ready) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("kelvane-devsim did not start");
    }
}

SimProcess::~SimProcess()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
