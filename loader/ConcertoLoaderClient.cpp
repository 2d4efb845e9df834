#include "loader/ConcertoLoaderClient.h"

#include "wire/Crc16.h"
#include "loader/LoaderPackets.h"
#include "log/LogStream.h"
#include "wire/LoaderErrors.h"
#include "log/RunCause.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Brenlow {
namespace ConcertoLoader {

using namespace loaderpacket;

namespace {

// A loader that refuses to start a program answers at once with its error; one that starts it
// sends nothing, so every start waits this long in vain (long enough for a busy host to see it).
constexpr int startRefusalWaitMs = 500;

std::string described(const char* name, uint32_t value)
{
    return std::string(name) + " " + toHex(value, 8);
}

template <size_t N>
std::vector<uint8_t> bytesOf(const std::array<uint8_t, N>& packet)
{
    return std::vector<uint8_t>(packet.begin(), packet.end());
}

uint16_t erasedCrc(uint32_t byteCount)
{
    const std::vector<uint8_t> erased(byteCount, 0xFF);
    return crc16(erased.data(), static_cast<uint16_t>(byteCount));
}

}  // namespace

ConcertoLoaderClient::ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy)
    : channel_(std::move(channel))
{
    if (policy.recover)
        exchange_ = std::make_unique<LoaderExchange>(channel_, policy);
    channel_->open();
}

// ---- recovering ----

ExchangeResult ConcertoLoaderClient::run(const Step& step, AnswerKind kind, bool repeatable, int earlierSends)
{
    ExchangeRequest request;
    request.packet = step.packet.data();
    request.length = static_cast<int>(step.packet.size());
    request.answer = kind;
    request.slow = step.slow;
    request.repeatable = repeatable;
    request.what = step.what;
    request.earlierSends = earlierSends;
    ExchangeResult result = exchange_->exchange(request);
    if (result.sends > 1 || earlierSends > 0)
        ++recovered_;
    // One line per recovered exchange; a state error that shows the first copy arrived has its own.
    const bool stateShowsDone = kind == AnswerKind::Status && result.outcome == ExchangeResult::Answered
        && std::find(step.doneBy.begin(), step.doneBy.end(), getU32(&result.answer[4])) != step.doneBy.end();
    if (result.outcome == ExchangeResult::Answered && result.sends > 1 && !stateShowsDone)
        logRecovered(step.what, result);
    return result;
}

void ConcertoLoaderClient::logRecovered(const std::string& what, const ExchangeResult& result)
{
    logStream() << "Recovered " << what << " (" << result.problems << "): answered after " << result.sends
                << " sends\n";
}

bool ConcertoLoaderClient::judgeStatus(const ExchangeResult& result, const Step& step, bool reportError)
{
    switch (result.outcome) {
    case ExchangeResult::Answered: {
        const uint32_t code = getU32(&result.answer[4]);
        if (result.sends > 1 && std::find(step.doneBy.begin(), step.doneBy.end(), code) != step.doneBy.end()) {
            logStream() << "Recovered " << step.what << " (" << result.problems << "): the loader's state shows "
                        << "the first copy was carried out (" << errorName(static_cast<uint8_t>(code)) << ")\n";
            return true;
        }
        if (reportError && !reportLoaderError(result.answer.data(), step.what))
            error_ = true;
        return true;
    }
    case ExchangeResult::Abandoned:
        error_ = true;
        return false;
    case ExchangeResult::Unanswered:
        break;
    }
    if (!result.refusal.empty())
        logStream() << result.refusal;
    // The operation fails, and its caller decides: a later step may still prove it done (a block
    // that verifies after its erase answer was lost), so the sticky flag is left to device errors.
    logStream() << "ERROR: No answer to " << step.what << " after " << result.sends << " send(s) (" << result.problems
                << ")\n";
    noteRunCause("No answer to " + step.what + " after " + std::to_string(result.sends) + " send(s) (" +
                 result.problems + ")");
    return false;
}

bool ConcertoLoaderClient::repeatedStatus(const Step& step, bool reportError)
{
    return judgeStatus(run(step, AnswerKind::Status, true), step, reportError);
}

std::optional<uint16_t> ConcertoLoaderClient::exchangeCrc(uint32_t address, uint32_t byteCount)
{
    const Step step{bytesOf(shortRequest(cmdGetCrc, address, byteCount)), described("getCrc", address)};
    const ExchangeResult result = run(step, AnswerKind::Crc, true);
    if (result.outcome == ExchangeResult::Answered) {
        if (result.answer[1] == answerCrc)
            return getU16(&result.answer[12]);
        if (!reportLoaderError(result.answer.data(), step.what))
            error_ = true;
        return std::nullopt;
    }
    judgeStatus(result, step, true);
    return std::nullopt;
}

bool ConcertoLoaderClient::programFlashChecked(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount,
                                               uint16_t expectedCrc)
{
    if (!exchange_)
        return programFlash(ramSource, flashDestination, byteCount);
    const Step step{bytesOf(longRequest(cmdProgramFlash, 0, flashDestination, ramSource, byteCount)),
                    described("programFlash", flashDestination)};
    const auto budget = exchange_->answerBudget();
    const auto began = std::chrono::steady_clock::now();
    for (int send = 1;; ++send) {
        const ExchangeResult result = run(step, AnswerKind::Status, false, send - 1);
        if (result.outcome != ExchangeResult::Unanswered) {
            if (send > 1 && result.outcome == ExchangeResult::Answered)
                logStream() << "Recovered " << step.what << " (request lost): programmed again\n";
            return judgeStatus(result, step, true);
        }
        // Whether the device carried it out only the flash can tell. A CRC answer names no
        // address: one that fits neither may be a late answer to an earlier CRC read, so the
        // flash is asked once more before its sector is erased again.
        std::optional<uint16_t> crc = exchangeCrc(flashDestination, byteCount);
        if (crc && *crc != expectedCrc && *crc != erasedCrc(byteCount))
            crc = exchangeCrc(flashDestination, byteCount);
        if (!crc)
            return false;
        if (*crc == expectedCrc) {
            logStream() << "Recovered " << step.what << " (" << result.problems << "): the flash holds the piece\n";
            return true;
        }
        if (*crc != erasedCrc(byteCount)) {
            logStream() << step.what << ": answer lost, the flash holds neither the piece nor erased bytes; "
                        << "the block goes again\n";
            return false;
        }
        if (budget.count() > 0 && std::chrono::steady_clock::now() - began >= budget) {
            logStream() << "ERROR: No answer to " << step.what << " after " << send << " send(s)\n";
            noteRunCause("No answer to " + step.what + " after " + std::to_string(send) + " send(s)");
            return false;
        }
    }
}

void ConcertoLoaderClient::markProgress()
{
    if (exchange_)
        exchange_->markProgress();
}

// ---- single shot ----

bool ConcertoLoaderClient::sendRequest(const uint8_t* packet, int length)
{
    const int discarded = channel_->discardPending();
    if (discarded > 0)
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
    if (!channel_->send(packet, length)) {
        logStream() << "\nBuffer send error\n";
        return false;
    }
    return true;
}

bool ConcertoLoaderClient::readStatus(bool reportError)
{
    std::array<uint8_t, statusAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), statusAnswerSize, loaderReceiveTimeoutMs);
    if (received <= 0) {
        error_ = true;
        return false;
    }
    if (!checkCrc(answer.data(), received)) {
        logStream() << "ERROR: CRC mismatch on recv error\n";
        error_ = true;
        return false;
    }
    if (answer[1] != answerStatus) {
        logStream() << "\nERROR : Unknown answer " << static_cast<char>(answer[1]) << "\n";
        error_ = true;
        return false;
    }
    if (reportError && !reportLoaderError(answer.data()))
        error_ = true;
    return true;
}

bool ConcertoLoaderClient::statusCommand(const uint8_t* packet, int length, bool reportError)
{
    const bool sent = sendRequest(packet, length);
    const bool read = readStatus(reportError);
    return sent && read;
}

bool ConcertoLoaderClient::beginRamWrite()
{
    const auto packet = shortRequest(cmdBeginRamWrite);
    if (exchange_) {
        if (ramSessionUnknown_) {
            // An end makes the state known: either it closes the session or none was open.
            const Step end{bytesOf(shortRequest(cmdEndRamWrite)), "endRamWrite", false, {ERR_INVALID_STATE}};
            const ExchangeResult closed = run(end, AnswerKind::Status, true);
            if (closed.outcome != ExchangeResult::Answered)
                return judgeStatus(closed, end, true);
            const uint32_t code = getU32(&closed.answer[4]);
            if (code != ERR_OK && code != ERR_INVALID_STATE)
                return judgeStatus(closed, end, true);
            logStream() << "RAM write session closed before a new one (" << errorName(static_cast<uint8_t>(code))
                        << ")\n";
            ramSessionUnknown_ = false;
        }
        const Step begin{bytesOf(packet), "beginRamWrite", false, {ERR_INVALID_STATE}};
        const ExchangeResult result = run(begin, AnswerKind::Status, true);
        ramSessionUnknown_ = result.outcome != ExchangeResult::Answered;
        return judgeStatus(result, begin, true);
    }
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::writeRam(uint32_t address, const uint8_t* data, uint32_t length)
{
    const auto packet = ramWriteRequest(address, data, length);
    if (packet.empty())
        return false;
    if (exchange_)
        return repeatedStatus(Step{packet, described("writeRam", address)});
    return statusCommand(packet.data(), static_cast<int>(packet.size()));
}

bool ConcertoLoaderClient::readRam(uint32_t address, uint8_t* destination, uint32_t length)
{
    const auto packet = shortRequest(cmdReadRam, address, length);
    if (exchange_) {
        const ExchangeResult result = run(Step{bytesOf(packet), described("readRam", address)}, AnswerKind::RamData, true);
        if (result.outcome != ExchangeResult::Answered) {
            logStream() << "ERROR: Checksum mismatch on ram read\n";
            return false;
        }
        const uint32_t announced = getU32(&result.answer[8]);
        const uint32_t arrived = result.received > ramDataOffset + 2 ? static_cast<uint32_t>(result.received - ramDataOffset - 2) : 0;
        if (announced > arrived) {
            logStream() << "ERROR: RAM data length mismatch on ram read: data=" << announced << ", received=" << arrived
                        << "\n";
            return false;
        }
        std::memcpy(destination, &result.answer[ramDataOffset], std::min(announced, length));
        return true;
    }
    const bool sent = sendRequest(packet.data(), shortRequestSize);
    std::array<uint8_t, ramDataAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), ramDataAnswerSize, loaderReceiveTimeoutMs);
    if (received < 2 || !checkCrc(answer.data(), received)) {
        logStream() << "ERROR: Checksum mismatch on ram read\n";
        return false;
    }
    // Never past the datagram that arrived, nor past what the caller asked for.
    const uint32_t announced = getU32(&answer[8]);
    const uint32_t arrived = received > ramDataOffset + 2 ? static_cast<uint32_t>(received - ramDataOffset - 2) : 0;
    if (announced > arrived) {
        logStream() << "ERROR: RAM data length mismatch on ram read: data=" << announced << ", received=" << arrived
                    << "\n";
        return false;
    }
    // An empty read may come without a destination at all.
    if (const uint32_t copied = std::min(announced, length))
        std::memcpy(destination, &answer[ramDataOffset], copied);
    return sent;
}

bool ConcertoLoaderClient::endRamWrite()
{
    const auto packet = shortRequest(cmdEndRamWrite);
    if (exchange_) {
        // A second end finds no session open: the first one closed it, the RAM holds its data.
        const Step end{bytesOf(packet), "endRamWrite", false, {ERR_INVALID_STATE}};
        const ExchangeResult result = run(end, AnswerKind::Status, true);
        ramSessionUnknown_ = result.outcome != ExchangeResult::Answered;
        return judgeStatus(result, end, true);
    }
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::initFlash()
{
    const auto packet = longRequest(cmdInitFlash);
    if (exchange_)
        return repeatedStatus(Step{bytesOf(packet), "initFlash", true, {ERR_INVALID_STATE}});
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::eraseSector(uint32_t address)
{
    const auto packet = longRequest(cmdEraseSector, address);
    if (exchange_)
        return repeatedStatus(Step{bytesOf(packet), described("eraseSector", address), true});
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount)
{
    // On the wire the flash destination comes first.
    const auto packet = longRequest(cmdProgramFlash, 0, flashDestination, ramSource, byteCount);
    if (exchange_) {
        // Without the piece's CRC a lost answer cannot be told from a lost request.
        const Step step{bytesOf(packet), described("programFlash", flashDestination)};
        return judgeStatus(run(step, AnswerKind::Status, false), step, true);
    }
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::finishFlash()
{
    const auto packet = longRequest(cmdFinishFlash);
    if (exchange_) {
        // A second finish finds the flash closed by the first.
        return repeatedStatus(Step{bytesOf(packet), "finishFlash", true, {ERR_INVALID_STATE, ERR_FLASH_INIT}});
    }
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::startProgram(uint32_t startAddress)
{
    // The loader leaves for the started program: nothing answers, unless it refuses to go.
    const auto packet = shortRequest(cmdStartProgram, startAddress);
    const bool sent = exchange_ ? exchange_->sendOnly(packet.data(), shortRequestSize)
                                : sendRequest(packet.data(), shortRequestSize);
    if (!sent)
        return false;
    std::array<uint8_t, statusAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), statusAnswerSize, startRefusalWaitMs);
    if (received < statusAnswerSize || !checkCrc(answer.data(), received) || answer[1] != answerStatus)
        return true;
    if (!reportLoaderError(answer.data(), described("startProgram", startAddress))) {
        error_ = true;
        return false;
    }
    return true;
}

uint16_t ConcertoLoaderClient::getCrc(uint32_t address, uint32_t byteCount)
{
    const auto packet = shortRequest(cmdGetCrc, address, byteCount);
    if (exchange_) {
        const std::optional<uint16_t> crc = exchangeCrc(address, byteCount);
        lastCrcReceived_ = crc.has_value();
        if (crc)
            return *crc;
        logStream() << "ERROR: Can't recv crc\n";
        return 0xFFFF;
    }
    const bool sent = sendRequest(packet.data(), shortRequestSize);
    (void)sent;  // the answer alone decides; a failed send normally ends in a time-out
    std::array<uint8_t, crcAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), crcAnswerSize, loaderReceiveTimeoutMs);
    lastCrcReceived_ = false;
    if (received > 0) {
        if (!checkCrc(answer.data(), received)) {
            logStream() << "ERROR: CRC mismatch on recv crc result\n";
        } else if (answer[1] == answerCrc) {
            lastCrcReceived_ = true;
        } else if (answer[1] == answerStatus) {
            if (!reportLoaderError(answer.data()))
                error_ = true;
        }
    }
    if (lastCrcReceived_)
        return getU16(&answer[12]);
    logStream() << "ERROR: Can't recv crc\n";
    return 0xFFFF;
}

DeviceInfo ConcertoLoaderClient::getDeviceInfo(int timeoutMs)
{
    const auto packet = shortRequest(cmdGetDeviceInfo);
    if (exchange_)
        return recoveredDeviceInfo(packet.data(), timeoutMs);
    sendRequest(packet.data(), shortRequestSize);
    std::array<uint8_t, deviceInfoAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), deviceInfoAnswerSize, timeoutMs);
    DeviceInfo info;
    if (received <= 0)
        return info;
    if (!checkCrc(answer.data(), received)) {
        logStream() << "ERROR: CRC mismatch on recv devid\n";
        return info;
    }
    if (answer[1] == answerDeviceInfo) {
        info.devId = answer[4];
        info.modId = answer[8];
        // The text ends where the CRC begins, whatever the length field claims.
        const int room = std::max(received - deviceInfoTextOffset - 2, 0);
        const uint32_t length = std::min(getU32(&answer[12]), static_cast<uint32_t>(room));
        info.description.assign(reinterpret_cast<const char*>(&answer[deviceInfoTextOffset]), length);
    } else if (answer[1] == answerStatus) {
        if (!reportLoaderError(answer.data()))
            error_ = true;
    }
    return info;
}

DeviceInfo ConcertoLoaderClient::recoveredDeviceInfo(const uint8_t* packet, int timeoutMs)
{
    ExchangeRequest request;
    request.packet = packet;
    request.length = shortRequestSize;
    request.answer = AnswerKind::DeviceInfo;
    // The caller's time-out is the whole budget; until the loader has answered once, the first
    // wait takes all of it, so that silence means it is not there yet, not a loss.
    request.budgetMs = timeoutMs;
    request.what = "getDeviceInfo";
    const ExchangeResult result = exchange_->exchange(request);
    if (result.outcome == ExchangeResult::Answered && result.sends > 1)
        logRecovered(request.what, result);
    DeviceInfo info;
    if (result.outcome == ExchangeResult::Abandoned) {
        error_ = true;
        return info;
    }
    if (result.outcome == ExchangeResult::Unanswered) {
        if (!result.refusal.empty())
            logStream() << result.refusal;
        return info;
    }
    const uint8_t* answer = result.answer.data();
    if (answer[1] != answerDeviceInfo) {
        if (!reportLoaderError(answer))
            error_ = true;
        return info;
    }
    info.devId = answer[4];
    info.modId = answer[8];
    const int room = std::max(result.received - deviceInfoTextOffset - 2, 0);
    const uint32_t length = std::min(getU32(&answer[12]), static_cast<uint32_t>(room));
    info.description.assign(reinterpret_cast<const char*>(&answer[deviceInfoTextOffset]), length);
    return info;
}

void ConcertoLoaderClient::reservedOperation()
{
    throw std::logic_error("The method or operation is not implemented.");
}

bool ConcertoLoaderClient::hasError()
{
    return error_;
}

bool ConcertoLoaderClient::resetC28Core()
{
    const auto packet = shortRequest(cmdResetC28Core);
    if (exchange_)
        return repeatedStatus(Step{bytesOf(packet), "resetC28Core", false, {ERR_INVALID_STATE}});
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::startC28Core(uint32_t parameter, bool reportError)
{
    const auto packet = shortRequest(cmdStartC28Core, parameter);
    if (exchange_) {
        // A second start finds the core released by the first.
        return repeatedStatus(Step{bytesOf(packet), described("startC28Core", parameter), false,
                                   {ERR_INVALID_STATE, ERR_INVALID_NEW_STATE}},
                              reportError);
    }
    return statusCommand(packet.data(), shortRequestSize, reportError);
}

bool ConcertoLoaderClient::disableWriteProtection(int)
{
    const auto packet = shortRequest(cmdDisableWriteProtection);
    if (exchange_)
        return repeatedStatus(Step{bytesOf(packet), "disableWriteProtection", false, {ERR_INVALID_STATE}});
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::lastCrcReceived() const
{
    return lastCrcReceived_;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
