#pragma once

#include "images/HexParserReceiver.h"

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <vector>

// Reads Intel HEX text to its end and delivers every record, also those after an end-of-file
// record (joined files). Between records only white space is accepted; the last record must be
// an end-of-file record (else the text is taken as truncated), and after it only white space,
// NUL and end-of-file characters may follow. One UTF-8 byte-order mark may open the text.
// A data record a receiver refuses stops the reading like a bad record.
class HexParser {
public:
    void addReceiver(std::shared_ptr<HexParserReceiver> receiver);
    // Messages then begin with "name: ", so a reader of the log knows which file failed.
    void setSourceName(std::string name);
    // False at the first bad record (reason logged); earlier records are delivered.
    bool parse(std::istream& in);
    bool parse(const char* text, size_t length);
    // Why the last parse failed, as logged ("name: Line 12 ..."); empty after one that did not.
    const std::string& errorString() const { return error_; }

private:
    template <class Text>
    bool parseText(Text& text);
    void report(unsigned recordNumber, const std::string& reason);

    std::vector<std::shared_ptr<HexParserReceiver>> receivers_;
    std::string sourceName_;
    std::string error_;
};
