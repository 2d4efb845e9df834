#pragma once
// Reading log.txt back.

#include "log/Version.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace logtest {

// The file's text with every time stamp ("YYYY-MM-DDTHH:MM:SS[.ffffff] | ") replaced by "<S>",
// so a test can state the exact shape of the file.
inline size_t stampLength(const std::string& text, size_t at)
{
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    size_t i = 0;
    for (; shape[i]; ++i) {
        const size_t p = at + i;
        if (p >= text.size())
            return 0;
        const bool digit = text[p] >= '0' && text[p] <= '9';
        if (shape[i] == 'd' ? !digit : text[p] != shape[i])
            return 0;
    }
    size_t end = at + i;
    if (end < text.size() && text[end] == '.') {
        for (size_t k = 1; k <= 6; ++k)
            if (end + k >= text.size() || text[end + k] < '0' || text[end + k] > '9')
                return 0;
        end += 7;
    }
    if (text.compare(end, 3, " | ") != 0)
        return 0;
    return end + 3 - at;
}

inline std::string normalized(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (const size_t n = stampLength(text, at)) {
            out += "<S>";
            at += n;
        } else {
            out += text[at++];
        }
    }
    return out;
}
const std::string bannerText = " ****************** Log start ********************";
// The line after every banner.
const std::string versionLine = std::string("Kelvane ") + programVersion();

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text as written to a text-mode file: on Windows every line feed is stored as CR LF, so a
// bare LF there (a file opened in binary mode) shows as "<LF>" and fails every comparison.
inline std::string fromTextMode(const std::string& stored)
{
#ifdef _WIN32
    std::string text;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') {
            text += '\n';
            ++i;
        } else if (stored[i] == '\n') {
            text += "<LF>";
        } else {
            text += stored[i];
        }
    }
    return text;
#else
    return stored;
#endif
}

// A log file's text, as written through its text-mode stream.
inline std::string readTextFile(const std::string& path)
{
    return fromTextMode(readFile(path));
}

// What the file gained since `before` bytes.
inline std::string fileTail(size_t before)
{
    const std::string all = readFile("log.txt");
    return all.size() > before ? fromTextMode(all.substr(before)) : std::string();
}

inline size_t fileSize()
{
    return readFile("log.txt").size();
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
