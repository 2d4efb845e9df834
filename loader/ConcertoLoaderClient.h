#pragma once

#include "link/DatagramChannel.h"
#include "loader/ExchangePolicy.h"
#include "loader/LoaderClient.h"
#include "loader/LoaderExchange.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Brenlow {
namespace ConcertoLoader {

// Loader commands over one datagram channel. Single shot (the default): one request, at most
// one answer, no retries. Recovering: lost, damaged and stale answers are recovered where
// repeating is safe on real flash (LoaderExchange); commands that must not simply go again are
// preceded by the ones that make them valid again.
class ConcertoLoaderClient : public LoaderClient {
public:
    // Opens the channel (result ignored).
    explicit ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel,
                                  const ExchangePolicy& policy = ExchangePolicy::singleShot());

    bool beginRamWrite() override;
    bool writeRam(uint32_t address, const uint8_t* data, uint32_t length) override;
    bool readRam(uint32_t address, uint8_t* destination, uint32_t length) override;
    bool endRamWrite() override;
    bool initFlash() override;
    bool eraseSector(uint32_t address) override;
    bool programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount) override;
    bool finishFlash() override;
    bool startProgram(uint32_t startAddress) override;
    uint16_t getCrc(uint32_t address, uint32_t byteCount) override;
    DeviceInfo getDeviceInfo(int timeoutMs) override;
    void reservedOperation() override;
    bool hasError() override;
    bool resetC28Core() override;
    bool startC28Core(uint32_t parameter, bool reportError) override;
    bool disableWriteProtection(int reserved) override;
    bool lastCrcReceived() const override;
    bool programFlashChecked(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount,
                             uint16_t expectedCrc) override;
    void markProgress() override;
    int recoveredExchanges() const override { return recovered_; }

private:
    using Packet = std::vector<uint8_t>;

    // Single shot.
    // Drops stale answers first, so the answer read next belongs to this request.
    bool sendRequest(const uint8_t* packet, int length);
    bool readStatus(bool reportError);
    bool statusCommand(const uint8_t* packet, int length, bool reportError = true);

    // Recovering.
    struct Step {
        Packet packet;
        std::string what;
        bool slow = false;
    };
    ExchangeResult run(const Step& step, AnswerKind kind, bool repeatable, int earlierSends = 0);
    // A status command repeated as it is.
    bool repeatedStatus(const Step& step, bool reportError = true);
    // A status command that must not go twice: after a lost answer the prelude (repeatable
    // commands) makes it valid again, then it goes once more.
    bool replayedStatus(const Step& step, const std::vector<Step>& prelude, bool reportError = true);
    bool judgeStatus(const ExchangeResult& result, const Step& step, bool reportError);
    std::optional<uint16_t> exchangeCrc(uint32_t address, uint32_t byteCount);
    DeviceInfo recoveredDeviceInfo(const uint8_t* packet, int timeoutMs);

    std::shared_ptr<DatagramChannel> channel_;
    std::unique_ptr<LoaderExchange> exchange_;   // null when single shot
    bool error_ = false;
    bool lastCrcReceived_ = false;
    int recovered_ = 0;
    std::vector<Step> ramSession_;               // begin and writes since, replayed before a lost end
};

}  // namespace ConcertoLoader
}  // namespace Brenlow
