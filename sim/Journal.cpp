/*
 * Writes each packet as one JSON object on its own line and flushes it at once, so finished lines
 * remain if the process dies. The wall clock gives the UTC time stamp, while a steady clock gives
 * the seconds since the journal was constructed, unaffected by clock changes.
 */
#include "sim/Journal.h"

#include "sim/Bytes.h"

#include <boost/date_time/c_time.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace devsim {

std::string jsonEscape(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

Journal::Journal(const std::string& path) : start_(std::chrono::steady_clock::now())
{
    if (path.empty())
        return;
    // Append mode keeps the entries of earlier runs.
    file_.open(path, std::ios::app);
    if (!file_)
        throw std::runtime_error("cannot open journal " + path);
}

void Journal::write(const JournalEntry& entry)
{
    if (!file_.is_open())
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder within the current second: 7.25 s since the epoch gives 250000.
    const long micros = long(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
    tm utc {};
    boost::date_time::c_time::gmtime(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();

    // Direction and protocol go in unescaped, so they must stay plain literals.
    file_ << "{\"time\":\"" << stamp << "\",\"elapsed\":" << elapsed << ",\"dir\":\"" << entry.direction
          << "\",\"proto\":\"" << entry.protocol << "\",\"port\":" << entry.port << ",\"peer\":\""
          << jsonEscape(entry.peer) << "\",\"length\":" << entry.length << ",\"hex\":\""
          << hexString(entry.data, entry.length) << "\",\"decoded\":\"" << jsonEscape(entry.decoded) << "\"";
    // The note key is left out when there is no note, so readers must treat it as optional.
    if (!entry.note.empty())
        file_ << ",\"note\":\"" << jsonEscape(entry.note) << "\"";
    file_ << "}\n";
    file_.flush();
}

}  // namespace devsim
