#pragma once
// Starting and stopping kelvane-devsim on a loopback address, and the images and flash
// files the end-to-end tests compare.

#include "discovery/ControllerAddress.h"
#include "images/MemoryData.h"
#include "tests/support/Simulator.h"
#include "harness/TestAddress.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

// The identities the simulator's loaders report unless told otherwise.
constexpr int c28Identity = 0x0101;
constexpr int m3Identity = 0x0102;

// A loopback address of its own for every test, so that tests can run side by side.
std::string addressForCurrentTest();

// An image as a HEX file gives it: chunks at byte addresses, identity, start address.
struct TestImage {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> chunks;
    int identity = -1;        // -1: no type-06 record
    uint32_t start = 0;       // 0: no type-05 record

    std::string hexText() const;
    std::shared_ptr<MemoryData> memory() const;   // parsed by the tool's own reader
    bool writeHex(const QString& path) const;
};

// Pseudo-random bytes, never a whole run of erased 0xFF words.
std::vector<uint8_t> randomBytes(size_t count, uint32_t seed);

constexpr uint32_t flashByteBase = 0x200000;   // both flash files start at image byte 0x200000
constexpr size_t flashFileBytes = 0x80000;

std::vector<uint8_t> readFile(const QString& path);

// Byte ranges (image byte addresses, end exclusive) where flash must equal the image
// (gaps 0xFF), and where it must equal the flash before the run.
struct ByteRange {
    uint32_t first;
    uint32_t end;
};
std::string compareFlash(const std::vector<uint8_t>& flash, const MemoryData& image,
                         const std::vector<ByteRange>& programmed);
std::string compareUntouched(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& before,
                             const std::vector<ByteRange>& untouched);

// The reset vector words as the simulator judges them: any non-erased byte.
bool resetVectorValid(const std::vector<uint8_t>& flash, bool c28);

// state.json of a stopped simulator.
QJsonObject readState(const QString& stateDir);
// Start addresses the simulator recorded for a core.
std::vector<uint32_t> startAddresses(const QString& stateDir, bool c28);
// A test simulator's loopback address, as a run takes it.
inline ControllerAddress controllerAt(const std::string& text)
{
    return *ControllerAddress::parse(text, {});
}

}  // namespace simtest
