/*
 * Gives each test a simulator process and two clients, one per core, that reach it over UDP.
 * Nothing runs after SetUp(): startSim() launches the process and connects, and must come before
 * any use of the clients. C28 requests are served only once startC28Loader() has restarted that
 * core through the M3. Results can be read from the clients' return values and error flags, from
 * the captured log, and from the flash, state and journal files on disk. Starting again with the
 * same stateDir continues from the same flash.
 */
#pragma once
// One simulator per test on its own loopback address, reached through the tool's real loader
// link (UDP channel, pass channel, relay channel) with single-shot clients.

#include "link/AsioUdpDataChannel.h"
#include "loader/LoaderLink.h"
#include "wire/Crc16.h"
#include "loader/LoaderClient.h"
#include "wire/WireContract.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoaderTimeout.h"
#include "tests/support/Simulator.h"
#include "harness/TestAddress.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// The test with late answers depends on this value: it must be below its delay of 1500 ms, and
// above 700 ms so that its pause of 800 ms still reaches the late datagram.
constexpr int testReplyTimeoutMs = 1000;

class SimFixture : public ::testing::Test {
protected:
    LoaderTimeout answerTimeout{testReplyTimeoutMs};

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        address = testAddress(std::string(info->test_suite_name()) + "." + info->name());
        stateDir = "state";
    }

    // Starts the simulator in loader mode unless application is true; fails the test when it does not come up.
    void startSim(std::vector<std::string> extra = {}, bool application = false)
    {
        QStringList args{"--journal", "journal.jsonl"};
        if (!application)
            args << "--start-in-loader";
        for (const std::string& word : extra)
            args << QString::fromStdString(word);
        // Replaces the object of an earlier start, so tests that start twice stop or kill the
        // first process beforehand.
        sim = std::make_unique<Simulator>();
        ASSERT_TRUE(sim->start(QString::fromStdString(address), args, QString::fromStdString(stateDir),
                               Simulator::unprivilegedHttpPort))
            << sim->output();
        connect();
    }

    void connect()
    {
        // Single-shot means one request per call without repeats, which lets tests equate calls
        // with requests when a fault counts them.
        link = std::make_unique<LoaderLink>(address, ExchangePolicy::singleShot());
        udp = link->udp();
        m3 = link->client(Core::M3);
        c28 = link->client(Core::C28);
    }

    // Fresh clients, so a sticky error flag of an earlier step does not carry over.
    void reconnect()
    {
        // Everything that may hold the old channel is released before connect() opens a new one.
        // The simulator keeps its state, such as an open RAM write.
        m3.reset();
        c28.reset();
        udp.reset();
        link.reset();
        connect();
    }

    void startC28Loader()
    {
        ASSERT_TRUE(m3->resetC28Core());
        ASSERT_TRUE(m3->startC28Core(0, true));
        ASSERT_FALSE(m3->hasError()) << log.str();
    }

    std::vector<uint8_t> flashFile(const std::string& core) const
    {
        std::ifstream in(stateDir + "/" + core + "-flash.bin", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A missing or unreadable file gives an empty object, whose fields then read as 0, false or
    // empty text.
    QJsonObject state() const
    {
        QFile file(QString::fromStdString(stateDir + "/state.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    std::string journal() const
    {
        std::ifstream in("journal.jsonl");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::vector<uint8_t> pattern(size_t length, uint8_t seed)
    {
        std::vector<uint8_t> bytes(length);
        // i * 7 alone would repeat every 256 bytes; the shift adds 1 per 32 bytes and breaks that.
        // With seed 3, byte 1 is 10 and byte 32 is 3 + 224 + 1 = 228.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t(seed + i * 7 + (i >> 5));
        return bytes;
    }

public:
    // The tool's block procedure by hand: RAM buffer, 16-byte pieces, CRC of the flash.
    static uint16_t programBlock(LoaderClient& client, uint32_t ramBuffer, uint32_t flash, const std::vector<uint8_t>& data,
                                 uint32_t unitBytes)
    {
        EXPECT_TRUE(client.beginRamWrite());
        EXPECT_TRUE(client.writeRam(ramBuffer, data.data(), uint32_t(data.size())));
        EXPECT_TRUE(client.endRamWrite());
        // Addresses advance by 16 for byte-addressed M3 memory and by 8 for C28 words of 2 bytes.
        const uint32_t step = 16 / unitBytes;
        for (uint32_t i = 0; i < data.size() / 16; ++i)
            EXPECT_TRUE(client.programFlash(ramBuffer + step * i, flash + step * i, 16));
        return client.getCrc(flash, uint32_t(data.size()));
    }

protected:

    testsupport::LogCapture log;
    std::string address;
    std::string stateDir;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<LoaderLink> link;
    std::shared_ptr<AsioUdpDataChannel> udp;
    std::shared_ptr<LoaderClient> m3;
    std::shared_ptr<LoaderClient> c28;
};

}  // namespace simtest
