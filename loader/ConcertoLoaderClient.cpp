#include "loader/ConcertoLoaderClient.h"

#include "wire/Crc16.h"
#include "loader/LoaderPackets.h"
#include "log/LogStream.h"
#include "wire/LoaderErrors.h"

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
// After a start on a link that has lost datagrams: how often the loader is asked whether it is
// still there, and how often the start goes again when it is.
constexpr int startChecks = 3;
constexpr int startRepeats = 2;

std::string described(const char* name, uint32_t value)
{
    return std::string(name) + " " + toHex(value, 8);
}

template <size_t N>
std::vector<uint8_t> bytesOf(const std::array<uint8_t, N>& packet)
{
    return std::vector<uint8_t>(packet.begin(), packet.end());
}

}  // namespace

ConcertoLoaderClient::ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel, const ExchangePolicy& policy,
                                           AfterStart afterStart)
    : channel_(std::move(channel)), exchange_(std::make_unique<LoaderExchange>(channel_, policy)),
      afterStart_(afterStart)
{
    channel_->open();
}

ExchangeResult ConcertoLoaderClient::run(const Step& step, AnswerKind kind, bool repeatable, int earlierSends,
                                         Delivery delivery, std::optional<int> budgetMs)
{
    ExchangeRequest request;
    request.packet = step.packet.data();
    request.length = static_cast<int>(step.packet.size());
    request.answer = kind;
    request.slow = step.slow;
    request.repeatable = repeatable;
    request.what = step.what;
    request.earlierSends = earlierSends;
    request.delivery = delivery;
    request.budgetMs = budgetMs;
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

void ConcertoLoaderClient::noteFailure(std::string cause)
{
    // A send that failed came before what followed from it.
    std::string unsent = exchange_->takeSendFailure();
    if (failure_.empty())
        failure_ = unsent.empty() ? std::move(cause) : std::move(unsent);
}

bool ConcertoLoaderClient::deviceError(const uint8_t* answer, const std::string& request)
{
    std::optional<std::string> cause = reportLoaderError(answer, request);
    if (!cause)
        return false;
    noteFailure(std::move(*cause));
    error_ = true;
    return true;
}

std::string ConcertoLoaderClient::takeFailureCause()
{
    noteFailure({});
    return std::exchange(failure_, {});
}

void ConcertoLoaderClient::logRecovered(const std::string& what, const ExchangeResult& result)
{
    logStream() << "Recovered " << what << " (" << result.problems << "): answered after " << result.sends
                << " sends\n";
}

bool ConcertoLoaderClient::judgeSilence(const ExchangeResult& result, const Step& step)
{
    if (result.outcome == ExchangeResult::Abandoned || !exchange_->recovers()) {
        error_ = true;
        return false;
    }
    if (!result.refusal.empty())
        logStream() << result.refusal;
    // The operation fails, and its caller decides: a later step may still prove it done (a block
    // that verifies after its erase answer was lost), so the sticky flag is left to device errors.
    logStream() << "ERROR: No answer to " << step.what << " after " << result.sends << " send(s) (" << result.problems
                << ")\n";
    noteFailure("No answer to " + step.what + " after " + std::to_string(result.sends) + " send(s) (" +
                result.problems + ")");
    return false;
}

// A recovering exchange answers only with a sound status; a single-shot one with whatever came.
bool ConcertoLoaderClient::judgeStatus(const ExchangeResult& result, const Step& step, bool reportError)
{
    if (result.outcome != ExchangeResult::Answered)
        return judgeSilence(result, step);
    const uint8_t* answer = result.answer.data();
    if (!checkCrc(answer, result.received)) {
        logStream() << "ERROR: CRC mismatch on recv error\n";
        error_ = true;
        return false;
    }
    if (answer[1] != answerStatus) {
        logStream() << "\nERROR : Unknown answer " << static_cast<char>(answer[1]) << "\n";
        error_ = true;
        return false;
    }
    const uint32_t code = getU32(answer + 4);
    if (result.sends > 1 && std::find(step.doneBy.begin(), step.doneBy.end(), code) != step.doneBy.end()) {
        logStream() << "Recovered " << step.what << " (" << result.problems << "): the loader's state shows "
                    << "the first copy was carried out (" << errorName(static_cast<uint8_t>(code)) << ")\n";
        return true;
    }
    if (reportError)
        deviceError(answer, step.what);
    return !result.sendFailed;
}

bool ConcertoLoaderClient::statusCommand(const Step& step, bool reportError)
{
    return judgeStatus(run(step, AnswerKind::Status, true), step, reportError);
}

std::optional<uint16_t> ConcertoLoaderClient::exchangeCrc(uint32_t address, uint32_t byteCount)
{
    const Step step{bytesOf(shortRequest(cmdGetCrc, address, byteCount)), described("getCrc", address)};
    const ExchangeResult result = run(step, AnswerKind::Crc, true);
    if (result.outcome != ExchangeResult::Answered) {
        if (exchange_->recovers())
            judgeSilence(result, step);
        return std::nullopt;
    }
    const uint8_t* answer = result.answer.data();
    if (!checkCrc(answer, result.received)) {
        logStream() << "ERROR: CRC mismatch on recv crc result\n";
    } else if (answer[1] == answerCrc) {
        return getU16(answer + 12);
    } else if (answer[1] == answerStatus) {
        deviceError(answer, step.what);
    }
    return std::nullopt;
}

bool ConcertoLoaderClient::programFlashChecked(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount,
                                               uint16_t expectedCrc)
{
    // A single-shot client learns nothing from the flash's CRC that its answer would not tell.
    if (!exchange_->recovers())
        return programFlash(ramSource, flashDestination, byteCount);
    const Step step{bytesOf(longRequest(cmdProgramFlash, 0, flashDestination, ramSource, byteCount)),
                    described("programFlash", flashDestination)};
    const auto budget = exchange_->answerBudget();
    const auto began = std::chrono::steady_clock::now();
    for (int send = 1;; ++send) {
        const ExchangeResult result = run(step, AnswerKind::Status, false, send - 1);
        // A state error where answers are in doubt: a late refusal of another request, or this
        // piece refused because an earlier request's answer was taken for the end of the RAM
        // write (its request lost, the session still open). The flash tells which.
        const bool refusedInDoubt = result.outcome == ExchangeResult::Answered && exchange_->answersInDoubt() &&
                                    getU32(&result.answer[4]) == ERR_INVALID_STATE;
        if (result.outcome != ExchangeResult::Unanswered && !refusedInDoubt) {
            if (send > 1 && result.outcome == ExchangeResult::Answered)
                logStream() << "Recovered " << step.what << " (request lost): programmed again\n";
            return judgeStatus(result, step, true);
        }
        if (refusedInDoubt)
            exchange_->settle();
        // Whether the device carried it out only the flash can tell. A CRC answer names no
        // address: one that says erased where an earlier read's answer may still come, or that
        // fits neither, may be that earlier answer, so the flash is asked once more (after the
        // link has settled) before the piece is programmed again or its sector erased again.
        std::optional<uint16_t> crc = exchangeCrc(flashDestination, byteCount);
        const bool erased = crc && *crc == erasedCrc(static_cast<uint16_t>(byteCount));
        if (crc && *crc != expectedCrc && (!erased || exchange_->answersInDoubt()))
            crc = exchange_->answersInDoubt() ? agreedCrc(flashDestination, byteCount)
                                              : exchangeCrc(flashDestination, byteCount);
        if (!crc)
            return false;
        if (*crc == expectedCrc) {
            logStream() << "Recovered " << step.what << " (" << result.problems << "): the flash holds the piece\n";
            return true;
        }
        if (*crc != erasedCrc(static_cast<uint16_t>(byteCount))) {
            logStream() << step.what << ": answer lost, the flash holds neither the piece nor erased bytes; "
                        << "the block goes again\n";
            return false;
        }
        if (refusedInDoubt) {
            const std::optional<uint32_t> closed = closeRamWriteSession();
            if (!closed)
                return false;
            logStream() << step.what << " refused (ERR_INVALID_STATE), the piece still erased: RAM write session "
                        << "closed (" << errorName(static_cast<uint8_t>(*closed)) << "), programmed again\n";
        }
        // A piece confirmed erased goes again at least once, however long the confirmation took.
        if (send > 1 && budget.count() > 0 && std::chrono::steady_clock::now() - began >= budget) {
            logStream() << "ERROR: No answer to " << step.what << " after " << send << " send(s)\n";
            noteFailure("No answer to " + step.what + " after " + std::to_string(send) + " send(s)");
            return false;
        }
    }
}

void ConcertoLoaderClient::markProgress()
{
    exchange_->markProgress();
}

bool ConcertoLoaderClient::beginRamWrite()
{
    if (ramSessionUnknown_) {
        const std::optional<uint32_t> closed = closeRamWriteSession();
        if (!closed)
            return false;
        logStream() << "RAM write session closed before a new one (" << errorName(static_cast<uint8_t>(*closed))
                    << ")\n";
    }
    const Step begin{bytesOf(shortRequest(cmdBeginRamWrite)), "beginRamWrite", false, {ERR_INVALID_STATE}};
    // A link that duplicates may hand a late copy of another answer to a begin whose request was
    // lost before it has shown any doubt: a recovering client reopens a session the write finds
    // missing, whatever the link has shown.
    beginInDoubt_ = exchange_->recovers();
    const ExchangeResult result = run(begin, AnswerKind::Status, true);
    // A single-shot client keeps to the protocol's one request: it never closes a session first.
    ramSessionUnknown_ = exchange_->recovers() && result.outcome != ExchangeResult::Answered;
    return judgeStatus(result, begin, true);
}

bool ConcertoLoaderClient::writeRam(uint32_t address, const uint8_t* data, uint32_t length)
{
    const auto packet = ramWriteRequest(address, data, length);
    if (packet.empty())
        return false;
    const Step step{packet, described("writeRam", address)};
    ExchangeResult result = run(step, AnswerKind::Status, true);
    // A begin whose request was lost while a late answer of another request was taken for its
    // own leaves no session open, and the loader refuses the write: the session is opened again
    // and the write goes once more.
    if (beginInDoubt_ && result.outcome == ExchangeResult::Answered && getU32(&result.answer[4]) == ERR_INVALID_STATE) {
        beginInDoubt_ = false;
        logStream() << step.what << ": no RAM write session open (an earlier request's answer was taken for the "
                    << "begin's); opened again\n";
        const Step begin{bytesOf(shortRequest(cmdBeginRamWrite)), "beginRamWrite", false, {ERR_INVALID_STATE}};
        if (!judgeStatus(run(begin, AnswerKind::Status, true), begin, true))
            return false;
        result = run(step, AnswerKind::Status, true);
    }
    return judgeStatus(result, step, true);
}

bool ConcertoLoaderClient::readRam(uint32_t address, uint8_t* destination, uint32_t length)
{
    const Step step{bytesOf(shortRequest(cmdReadRam, address, length)), described("readRam", address)};
    const ExchangeResult result = run(step, AnswerKind::RamData, true);
    if (result.outcome != ExchangeResult::Answered || result.received < 2
        || !checkCrc(result.answer.data(), result.received)) {
        logStream() << "ERROR: Checksum mismatch on ram read\n";
        return false;
    }
    // Never past the datagram that arrived, nor past what the caller asked for.
    const uint32_t announced = getU32(&result.answer[8]);
    const uint32_t arrived = result.received > ramDataOffset + 2 ? static_cast<uint32_t>(result.received - ramDataOffset - 2) : 0;
    if (announced > arrived) {
        logStream() << "ERROR: RAM data length mismatch on ram read: data=" << announced << ", received=" << arrived
                    << "\n";
        return false;
    }
    // An empty read may come without a destination at all.
    if (const uint32_t copied = std::min(announced, length))
        std::memcpy(destination, &result.answer[ramDataOffset], copied);
    return !result.sendFailed;
}

bool ConcertoLoaderClient::endRamWrite()
{
    // A second end finds no session open: the first one closed it, the RAM holds its data.
    const Step end{bytesOf(shortRequest(cmdEndRamWrite)), "endRamWrite", false, {ERR_INVALID_STATE}};
    const ExchangeResult result = run(end, AnswerKind::Status, true);
    ramSessionUnknown_ = exchange_->recovers() && result.outcome != ExchangeResult::Answered;
    return judgeStatus(result, end, true);
}

bool ConcertoLoaderClient::initFlash()
{
    return statusCommand(Step{bytesOf(longRequest(cmdInitFlash)), "initFlash", true, {ERR_INVALID_STATE}});
}

std::optional<uint32_t> ConcertoLoaderClient::closeRamWriteSession()
{
    const Step end{bytesOf(shortRequest(cmdEndRamWrite)), "endRamWrite", false, {ERR_INVALID_STATE}};
    const ExchangeResult closed = run(end, AnswerKind::Status, true);
    const uint32_t code = closed.outcome == ExchangeResult::Answered ? getU32(&closed.answer[4]) : uint32_t{ERR_OK};
    if (closed.outcome != ExchangeResult::Answered || (code != ERR_OK && code != ERR_INVALID_STATE)) {
        judgeStatus(closed, end, true);
        return std::nullopt;
    }
    ramSessionUnknown_ = false;
    return code;
}

bool ConcertoLoaderClient::eraseSector(uint32_t address)
{
    const Step step{bytesOf(longRequest(cmdEraseSector, address)), described("eraseSector", address), true};
    ExchangeResult result = run(step, AnswerKind::Status, true);
    // Where answers are in doubt, a loader that keeps state may refuse the erase because the last
    // RAM write's session is still open (an earlier request's answer was taken for its end): once
    // the session is known closed, the erase goes again.
    if (result.outcome == ExchangeResult::Answered && exchange_->answersInDoubt() &&
        getU32(&result.answer[4]) == ERR_INVALID_STATE) {
        const std::optional<uint32_t> closed = closeRamWriteSession();
        if (!closed)
            return false;
        logStream() << step.what << " refused (ERR_INVALID_STATE): RAM write session closed ("
                    << errorName(static_cast<uint8_t>(*closed)) << "), erased again\n";
        result = run(step, AnswerKind::Status, true);
    }
    return judgeStatus(result, step, true);
}

bool ConcertoLoaderClient::programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount)
{
    // On the wire the flash destination comes first. Without the piece's CRC a lost answer cannot
    // be told from a lost request: it is not repeated.
    const Step step{bytesOf(longRequest(cmdProgramFlash, 0, flashDestination, ramSource, byteCount)),
                    described("programFlash", flashDestination)};
    return judgeStatus(run(step, AnswerKind::Status, false), step, true);
}

bool ConcertoLoaderClient::finishFlash()
{
    // A second finish finds the flash closed by the first.
    return statusCommand(Step{bytesOf(longRequest(cmdFinishFlash)), "finishFlash", true,
                              {ERR_INVALID_STATE, ERR_FLASH_INIT}});
}

bool ConcertoLoaderClient::startProgram(uint32_t startAddress)
{
    // The loader leaves for the started program: nothing answers, unless it refuses to go.
    const Step step{bytesOf(shortRequest(cmdStartProgram, startAddress)), described("startProgram", startAddress)};
    for (int repeat = 0;; ++repeat) {
        const ExchangeResult result = run(step, AnswerKind::Status, false, 0, Delivery::AsItComes, startRefusalWaitMs);
        if (result.sendFailed)
            return false;
        const uint8_t* answer = result.answer.data();
        if (result.received >= statusAnswerSize && checkCrc(answer, result.received) && answer[1] == answerStatus) {
            return !deviceError(answer, step.what);
        }
        // Silence is all a start leaves, so a lost request would pass for one that started. Where
        // this link has lost datagrams before, a loader that still answers shows it did not go
        // (where it cannot have come back).
        if (!exchange_->recovers() || !exchange_->lossSeen() || afterStart_ != AfterStart::LoaderGoes ||
            repeat == startRepeats || !loaderStillAnswers())
            return true;
        logStream() << "Recovered " << step.what << " (request lost): the loader still answers; started again\n";
    }
}

bool ConcertoLoaderClient::loaderStillAnswers()
{
    // One copy per wait, each wait longer: a started program leaves nobody to answer, and a
    // relay whose core has left its loader refuses at once; neither is worth repeating.
    const Step step{bytesOf(shortRequest(cmdGetDeviceInfo)), "getDeviceInfo"};
    for (int check = 0; check < startChecks; ++check) {
        const ExchangeResult result = run(step, AnswerKind::DeviceInfo, false, check);
        if (result.outcome == ExchangeResult::Answered)
            return result.answer[1] == answerDeviceInfo;
        if (!result.refusal.empty())
            return false;
    }
    return false;
}

uint16_t ConcertoLoaderClient::getCrc(uint32_t address, uint32_t byteCount)
{
    const std::optional<uint16_t> crc = exchangeCrc(address, byteCount);
    lastCrcReceived_ = crc.has_value();
    if (crc)
        return *crc;
    logStream() << "ERROR: Can't recv crc\n";
    return 0xFFFF;
}

DeviceInfo ConcertoLoaderClient::getDeviceInfo(int timeoutMs)
{
    // The caller's time-out is the whole budget; until the loader has answered once, the first
    // wait takes all of it, so that silence means it is not there yet, not a loss.
    const Step step{bytesOf(shortRequest(cmdGetDeviceInfo)), "getDeviceInfo"};
    const ExchangeResult result = run(step, AnswerKind::DeviceInfo, true, 0, Delivery::AsPolicy, timeoutMs);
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
    if (!checkCrc(answer, result.received)) {
        logStream() << "ERROR: CRC mismatch on recv devid\n";
        return info;
    }
    if (answer[1] == answerDeviceInfo) {
        info.devId = answer[4];
        info.modId = answer[8];
        // The text ends where the CRC begins, whatever the length field claims.
        const int room = std::max(result.received - deviceInfoTextOffset - 2, 0);
        const uint32_t length = std::min(getU32(answer + 12), static_cast<uint32_t>(room));
        info.description.assign(reinterpret_cast<const char*>(answer + deviceInfoTextOffset), length);
    } else if (answer[1] == answerStatus) {
        deviceError(answer, step.what);
    }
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
    return statusCommand(Step{bytesOf(shortRequest(cmdResetC28Core)), "resetC28Core", false, {ERR_INVALID_STATE}});
}

bool ConcertoLoaderClient::startC28Core(uint32_t parameter, bool reportError)
{
    // A second start finds the core released by the first.
    return statusCommand(Step{bytesOf(shortRequest(cmdStartC28Core, parameter)), described("startC28Core", parameter),
                              false, {ERR_INVALID_STATE, ERR_INVALID_NEW_STATE}},
                         reportError);
}

bool ConcertoLoaderClient::disableWriteProtection(int)
{
    return statusCommand(
        Step{bytesOf(shortRequest(cmdDisableWriteProtection)), "disableWriteProtection", false, {ERR_INVALID_STATE}});
}

uint16_t ConcertoLoaderClient::getCrcExpecting(uint32_t address, uint32_t byteCount, uint16_t expected)
{
    const uint16_t crc = getCrc(address, byteCount);
    if (!lastCrcReceived_ || crc == expected || !exchange_->answersInDoubt())
        return crc;
    // On a link that has shown late or duplicated answers, a contradiction costs reads, not an
    // erase: the answer may be an earlier read's. After the link settles, two reads in a row
    // must agree (a copy of an earlier answer that outlasted the settling meets only the first).
    logStream() << "getCrc " << toHex(address, 8) << " contradicts the expected " << toHex(expected, 4) << " ("
                << toHex(crc, 4) << "): read again after the link settles\n";
    const std::optional<uint16_t> agreed = agreedCrc(address, byteCount);
    // Reads that never agree decide nothing: the block counts as unreadable.
    lastCrcReceived_ = agreed.has_value();
    return agreed.value_or(0xFFFF);
}

// After the link settles, two reads in a row must agree: a copy of an earlier answer that
// outlasted the settling meets only one of them.
std::optional<uint16_t> ConcertoLoaderClient::agreedCrc(uint32_t address, uint32_t byteCount)
{
    constexpr int maxReads = 6;
    // Where the copies that may still be answered are counted, one read more than those copies
    // agreeing holds an answer of our own: no settle is needed first.
    const std::optional<int> owed = exchange_->countedCopiesOwed();
    const bool counted = owed && *owed + 1 <= maxReads - 2;
    if (!counted)
        exchange_->settle();
    const int atLeast = counted ? *owed + 1 : 0;
    std::optional<uint16_t> last = exchangeCrc(address, byteCount);
    int inARow = 1;
    for (int read = 1; read < maxReads && last; ++read) {
        const std::optional<uint16_t> again = exchangeCrc(address, byteCount);
        if (!again)
            return again;
        if (*again != *last) {
            exchange_->settle();
            last = again;
            inARow = 1;
            continue;
        }
        if (++inARow >= std::max(atLeast, *again == erasedCrc(static_cast<uint16_t>(byteCount)) ? 3 : 2))
            return again;
    }
    return std::nullopt;
}

bool ConcertoLoaderClient::lastCrcReceived() const
{
    return lastCrcReceived_;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
