#pragma once

#include "images/HexParserReceiver.h"

#include <istream>
#include <memory>
#include <vector>

class HexParser {
public:
    void addReceiver(std::shared_ptr<HexParserReceiver> receiver);
    // False at the first bad record (reason logged); earlier records are delivered.
    bool parse(std::istream& in);

private:
    std::vector<std::shared_ptr<HexParserReceiver>> receivers_;
};
