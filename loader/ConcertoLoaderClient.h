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

// Loader commands over one datagram channel, every one through the exchange and its policy.
// Single shot (the default): one request, at most one answer, no retries. Recovering: lost,
// damaged and stale answers are recovered where repeating is safe on real flash and on a loader
// that keeps state (LoaderExchange): a state error in answer to a repeat shows that the first
// copy arrived, and is no failure.
class ConcertoLoaderClient : public LoaderClient {
public:
    // What follows a start on the client's core: the loader always goes (a start of the C28 core
    // hands it to the program whatever it holds), or it may come back (an M3 without a valid reset
    // vector boots into its loader again).
    enum class AfterStart { LoaderMayStay, LoaderGoes };

    // Opens the channel (result ignored).
    explicit ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel,
                                  const ExchangePolicy& policy = ExchangePolicy::singleShot(),
                                  AfterStart afterStart = AfterStart::LoaderMayStay);

    bool beginRamWrite() override;
    bool writeRam(uint32_t address, const uint8_t* data, uint32_t length) override;
    bool readRam(uint32_t address, uint8_t* destination, uint32_t length) override;
    bool endRamWrite() override;
    bool initFlash() override;
    bool eraseSector(uint32_t address) override;
    bool programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount) override;
    bool finishFlash() override;
    bool startProgram(uint32_t startAddress) override;
    void resetVectorVerified() override { afterStart_ = AfterStart::LoaderGoes; }
    uint16_t getCrc(uint32_t address, uint32_t byteCount) override;
    DeviceInfo getDeviceInfo(int timeoutMs) override;
    void reservedOperation() override;
    bool hasError() override;
    bool resetC28Core() override;
    bool startC28Core(uint32_t parameter, bool reportError) override;
    bool disableWriteProtection(int reserved) override;
    bool lastCrcReceived() const override;
    uint16_t getCrcExpecting(uint32_t address, uint32_t byteCount, uint16_t expected) override;
    int spuriousRepeats() const override { return exchange_->spuriousRepeats(); }
    bool answersInDoubt() const override { return exchange_->answersInDoubt(); }
    void settleLink() override
    {
        if (exchange_->answersInDoubt())
            exchange_->settle();
    }
    bool programFlashChecked(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount,
                             uint16_t expectedCrc) override;
    void markProgress() override;
    int recoveredExchanges() const override { return recovered_; }
    std::string takeFailureCause() override;

private:
    using Packet = std::vector<uint8_t>;

    struct Step {
        Packet packet;
        std::string what;
        bool slow = false;
        // Device errors that a repeat explains: the loader's state shows the first copy arrived
        // and was carried out (a second begin finds the session open, a second end none).
        std::vector<uint32_t> doneBy = {};
    };
    ExchangeResult run(const Step& step, AnswerKind kind, bool repeatable, int earlierSends = 0,
                       Delivery delivery = Delivery::AsPolicy, std::optional<int> budgetMs = std::nullopt);
    static void logRecovered(const std::string& what, const ExchangeResult& result);
    // Kept when it is the first since the last take; a failed send before it comes first.
    void noteFailure(std::string cause);
    // Logs an error the status answer carries, keeps it as a failure and sets the sticky flag:
    // whether there was one.
    bool deviceError(const uint8_t* answer, const std::string& request);
    // A status command, repeated as it is where the policy recovers, until answered or its budget
    // has passed.
    bool statusCommand(const Step& step, bool reportError = true);
    bool judgeStatus(const ExchangeResult& result, const Step& step, bool reportError);
    // No answer came: a single-shot client takes it as a device failure, a recovering one leaves
    // that to its caller (a later step may prove the operation done).
    bool judgeSilence(const ExchangeResult& result, const Step& step);
    std::optional<uint16_t> exchangeCrc(uint32_t address, uint32_t byteCount);
    // The block's CRC once two reads in a row agree (three for the erased value: erased flash
    // reads alike wherever it is, so a late copy of another range's answer passes for it more
    // easily); none when they never do.
    std::optional<uint16_t> agreedCrc(uint32_t address, uint32_t byteCount);
    // After a start: whether the loader still answers (the start did not arrive).
    bool loaderStillAnswers();
    // An end makes the RAM write session's state known: it closes one left open (ERR_OK) or finds
    // none (its state error). The code, or none where the end failed (judged then).
    std::optional<uint32_t> closeRamWriteSession();

    std::shared_ptr<DatagramChannel> channel_;
    std::unique_ptr<LoaderExchange> exchange_;
    AfterStart afterStart_;
    bool error_ = false;
    bool lastCrcReceived_ = false;
    int recovered_ = 0;
    // Whether a RAM write session may be open although no begin was answered since the last end
    // (a begin or an end went unanswered): the next begin closes it first.
    bool ramSessionUnknown_ = false;
    // Whether the last begin's answer may have been an earlier request's (a recovering client's,
    // until a write has found the session missing once): a write that then finds no session opens
    // it again.
    bool beginInDoubt_ = false;
    std::string failure_;
};

}  // namespace ConcertoLoader
}  // namespace Brenlow
