/*
 * Builds firmware images as Intel HEX text and checks what a simulator run left on disk. One text
 * generator feeds both the in-memory image and the HEX file, so a test compares flash with the
 * same data the device could be loaded from. After a run, the flash files and state.json are read
 * back into plain byte vectors and JSON. The comparisons return an empty string on a match and
 * otherwise describe the first difference, so a test can expect "" and still print the cause.
 */
#include "tests/programming/SimHarness.h"

#include "images/HexParser.h"
#include "harness/HexText.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

namespace simtest {

namespace {

std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t length)
{
    return hextest::record(type, address, std::vector<uint8_t>(data, data + length)) + "\n";
}
}  // namespace

std::string addressForCurrentTest()
{
    // GoogleTest returns null here outside a running test, so call this only from a test body or
    // fixture.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return testAddress(name);
}

std::string TestImage::hexText() const
{
    std::string text;
    if (identity >= 0) {
        // Low byte first, unlike the address records below: 0x0102 is written as 02 01.
        const uint8_t id[2] = {uint8_t(identity & 0xFF), uint8_t(identity >> 8)};
        text += record(0x06, 0, id, 2);
    }
    // No real upper half equals -1, so the first chunk is preceded by a type-04 record even when
    // its upper half is 0.
    int upper = -1;
    for (const auto& chunk : chunks) {
        for (size_t at = 0; at < chunk.second.size();) {
            const uint32_t address = chunk.first + uint32_t(at);
            if (int(address >> 16) != upper) {
                upper = int(address >> 16);
                const uint8_t value[2] = {uint8_t(upper >> 8), uint8_t(upper)};
                text += record(0x04, 0, value, 2);
            }
            // Records never cross a 64 K boundary.
            const size_t room = 0x10000 - (address & 0xFFFF);
            // At 0x20FFF0 the room is 16, so 16 bytes go out and the next pass emits upper half
            // 0x21. The result is at least 1, so the loop ends.
            const size_t n = std::min<size_t>({32, chunk.second.size() - at, room});
            text += record(0x00, uint16_t(address), chunk.second.data() + at, n);
            at += n;
        }
    }
    if (start) {
        const uint8_t value[4] = {uint8_t(start >> 24), uint8_t(start >> 16), uint8_t(start >> 8), uint8_t(start)};
        text += record(0x05, 0, value, 4);
    }
    const uint8_t none = 0;
    text += record(0x01, 0, &none, 0);
    return text;
}

std::shared_ptr<MemoryData> TestImage::memory() const
{
    auto image = std::make_shared<MemoryData>();
    HexParser parser;
    parser.addReceiver(image);
    std::istringstream in(hexText());
    // A parse failure marks the test as failed but does not stop it; the caller still gets the
    // image.
    EXPECT_TRUE(parser.parse(in));
    return image;
}

bool TestImage::writeHex(const QString& path) const
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const std::string text = hexText();
    return file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed)
{
    // The same seed gives the same bytes, so a test can rebuild an image instead of keeping it.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(generator() % 0xFF);   // never 0xFF: every byte must really be programmed
    return bytes;
}

std::vector<uint8_t> readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string compareFlash(const std::vector<uint8_t>& flash, const MemoryData& image,
                         const std::vector<ByteRange>& programmed)
{
    // This also catches the empty vector readFile gives for a missing file, and keeps the indexing
    // below in bounds for ranges inside flash.
    if (flash.size() != flashFileBytes)
        return "flash file has " + std::to_string(flash.size()) + " bytes";
    for (const ByteRange& range : programmed) {
        std::vector<uint8_t> expected(range.end - range.first);
        image.read(range.first, uint32_t(expected.size()), expected.data());
        for (size_t i = 0; i < expected.size(); ++i) {
            // Image address 0x204000 is file offset 0x4000.
            const uint8_t actual = flash[range.first + i - flashByteBase];
            if (actual != expected[i]) {
                char text[96];
                std::snprintf(text, sizeof text, "byte %08zx: flash %02x, image %02x", range.first + i, actual,
                              expected[i]);
                return text;
            }
        }
    }
    return {};
}

std::string compareUntouched(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& before,
                             const std::vector<ByteRange>& untouched)
{
    if (flash.size() != flashFileBytes || before.size() != flashFileBytes)
        return "flash file missing";
    for (const ByteRange& range : untouched)
        for (uint32_t a = range.first; a < range.end; ++a)
            if (flash[a - flashByteBase] != before[a - flashByteBase]) {
                char text[64];
                std::snprintf(text, sizeof text, "byte %08x changed", a);
                return text;
            }
    return {};
}

bool resetVectorValid(const std::vector<uint8_t>& flash, bool c28)
{
    // The C28 address counts 16-bit words, so it is doubled: byte 0x277FE0, file offset 0x77FE0.
    const uint32_t vector = c28 ? 0x13BFF0 * 2 : 0x204000;
    for (uint32_t i = 0; i < 16; ++i)
        if (flash.at(vector - flashByteBase + i) != 0xFF)
            return true;
    return false;
}

QJsonObject readState(const QString& stateDir)
{
    QFile file(stateDir + "/state.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::vector<uint32_t> startAddresses(const QString& stateDir, bool c28)
{
    std::vector<uint32_t> list;
    // A missing file or key yields an empty array, so the list is then empty, just as when no
    // start was recorded.
    for (const QJsonValue& value : readState(stateDir)[c28 ? "c28" : "m3"].toObject()["startAddresses"].toArray())
        list.push_back(uint32_t(value.toDouble()));
    return list;
}

}  // namespace simtest
