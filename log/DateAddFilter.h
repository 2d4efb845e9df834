#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>

#include <string>

// Puts a local time stamp and " | " after every line feed on its way to the file.
class DateAddFilter : public boost::iostreams::multichar_output_filter {
public:
    template <typename Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n)
    {
        for (std::streamsize i = 0; i < n; ++i) {
            if (!boost::iostreams::put(sink, s[i]))
                return i;
            if (s[i] == '\n') {
                const std::string stamp = stampText(now());
                const auto len = static_cast<std::streamsize>(stamp.size());
                if (boost::iostreams::write(sink, stamp.data(), len) != len)
                    return i;
            }
        }
        return n;
    }

    static boost::posix_time::ptime now();
    // "YYYY-MM-DDTHH:MM:SS.ffffff | ", the fraction left out at zero microseconds.
    static std::string stampText(const boost::posix_time::ptime& time);
};
