#pragma once
// Running code in a child process that has never used the log stream (POSIX: fork).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace logtest {

// Runs body in a child process started in dir (fresh log stream there); the child's stderr goes
// to dir/stderr.txt. Returns the child's exit code.
inline int runInChild(const std::string& dir, const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(90);
        const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err < 0 || dup2(err, 2) < 0)
            _exit(91);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

inline std::string freshDir()
{
    std::string pattern = "./run-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return ".";
    return pattern;
}

}  // namespace logtest
