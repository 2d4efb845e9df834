#pragma once
// Reading log.txt back, and running code in a child process that has never used the log stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace logtest {

const std::string stampPattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})? \| )";
const std::string bannerText = " ****************** Log start ********************";

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the file gained since `before` bytes.
inline std::string fileTail(size_t before)
{
    const std::string all = readFile("log.txt");
    return all.size() > before ? all.substr(before) : std::string();
}

inline size_t fileSize()
{
    return readFile("log.txt").size();
}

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

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

}  // namespace logtest
