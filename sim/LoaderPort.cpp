/*
 * Answers loader requests one datagram at a time. The fault injector first decides whether a
 * request is handled, dropped or answered with an old packet; a handled one goes to the device,
 * and its answer then passes through a second fault plan that may drop, corrupt, delay or repeat
 * it. Every packet that leaves goes through transmit, which also keeps the latest status answer
 * for stale replies. The next receive is armed only after onDatagram returns, so buffer_ and peer_
 * hold still during it, but work put off by a timer needs its own copies.
 */
#include "sim/LoaderPort.h"

#include "wire/LoaderErrors.h"
#include "wire/WireContract.h"
#include "sim/DevicePackets.h"
#include "sim/LoaderEngine.h"
#include "sim/Network.h"

#include <memory>

namespace devsim {

namespace {
// Larger than any UDP payload, so a datagram is not cut short and length is its true size.
constexpr size_t receiveCapacity = 65536;
constexpr int powerLossExitStatus = 137;

// Reads the fields at fixed offsets for the type in byte 1; an answer too short to have that byte
// is a runt.
std::string describeAnswer(const Bytes& answer)
{
    if (answer.size() < 2)
        return "runt";
    switch (answer[1]) {
    case answerType::status:
        return std::string("status ") + errorName(uint8_t(getLe32(&answer[4]))) + " " + hexAddress(getLe32(&answer[8]));
    case answerType::crc:
        // A CRC has 16 bits, so only the last four digits are kept: 0x00001234 becomes 1234.
        return "crc " + hexAddress(getLe16(&answer[12])).substr(6);
    case answerType::deviceInfo:
        return "deviceInfo " + std::to_string(answer[4]) + ":" + std::to_string(answer[8]);
    case answerType::ramData:
        return "ramData len=" + std::to_string(getLe32(&answer[8]));
    case answerType::relayed:
        // The inner answer sits between the 8-byte header and the 2 trailing bytes, so stripping
        // both lets the same function describe it.
        return "relayed(" + describeAnswer(Bytes(answer.begin() + 8, answer.end() - 2)) + ")";
    default:
        return "type " + std::to_string(answer[1]);
    }
}
}  // namespace

LoaderPort::LoaderPort(boost::asio::io_context& io, const boost::asio::ip::address& address, Device& device,
                       FaultInjector& faults, Journal& journal)
    : io_(io), socket_(io), device_(device), faults_(faults), journal_(journal), buffer_(receiveCapacity)
{
    bindUdp(socket_, address, wire::loaderPort);
}

void LoaderPort::start()
{
    receiveEach(socket_, buffer_, peer_, [this](size_t length) { onDatagram(length); });
}

void LoaderPort::journalIn(size_t length, const std::string& decoded, const std::string& note)
{
    if (journal_.enabled())
        journal_.write({"in", "udp", wire::loaderPort, endpointText(peer_), buffer_.data(), length, decoded, note});
}

void LoaderPort::onDatagram(size_t length)
{
    // Descriptions are for the journal only: without one they would cost every exchange.
    const std::string decoded = journal_.enabled() ? describeRequest(buffer_.data(), length) : std::string();
    if (device_.mode() != Device::Mode::Loader) {
        journalIn(length, decoded, "ignored: application mode");
        return;
    }
    // A relay request carries the C28 request from byte 8 on.
    const int c28Command = length > 9 && buffer_[1] == cmd::relay ? buffer_[9] : -1;
    // The parameter is bytes 4 to 7, little-endian. A shorter request still reaches the fault
    // rules, with parameter 0, and then gets the device's own checks.
    const uint32_t parameter = length >= 8 ? getLe32(&buffer_[4]) : 0;
    switch (faults_.onRequest(length > 1 ? buffer_[1] : 0, c28Command, parameter)) {
    case FaultInjector::RequestFate::Stopped:
        journalIn(length, decoded, "ignored: stopped answering");
        return;
    case FaultInjector::RequestFate::AnswerStale:
        journalIn(length, decoded, "request dropped, answered with an earlier answer");
        device_.count("staleAnswers");
        // Before the first status answer there is nothing to repeat, and the request simply goes
        // unanswered.
        if (!lastStatus_.empty())
            transmit(lastStatus_, peer_, journal_.enabled() ? describeAnswer(lastStatus_) : std::string(), "stale");
        return;
    case FaultInjector::RequestFate::Drop:
        journalIn(length, decoded, "request dropped");
        return;
    case FaultInjector::RequestFate::Handle:
        break;
    }
    journalIn(length, decoded, "");
    RelayOutcome outcome = device_.handleLoaderRequest(buffer_.data(), length);
    // Tested after the request was carried out, so its effect is in the saved state while its
    // answer is not sent. _exit runs no destructors or exit handlers, so whatever must survive has
    // to be saved before it.
    if (faults_.powerFailsNow()) {
        journal_.write({"out", "udp", wire::loaderPort, endpointText(peer_), nullptr, 0, "", "power loss"});
        device_.save();
        _exit(powerLossExitStatus);
    }
    if (outcome.outer.answer)
        sendAnswer(std::move(*outcome.outer.answer), peer_, length > 1 ? buffer_[1] : 0);
    device_.saveIfNeeded();
}

void LoaderPort::sendAnswer(Bytes answer, const boost::asio::ip::udp::endpoint& peer, uint8_t command)
{
    const AnswerPlan plan = faults_.planAnswer(answer.size(), command);
    if (plan.drop) {
        if (journal_.enabled())
            journal_.write({"out", "udp", wire::loaderPort, endpointText(peer), answer.data(), answer.size(),
                           describeAnswer(answer), plan.note});
        device_.count("answersDropped");
        return;
    }
    // The text is made before the corruption: the journal shows the intended meaning beside the
    // bytes really sent.
    const std::string answerText = journal_.enabled() ? describeAnswer(answer) : std::string();
    if (plan.corrupt)
        answer[plan.corruptOffset] ^= plan.corruptMask;
    // Captures copies, because by the time a delayed send runs, peer_ may name the sender of a
    // newer request.
    auto send = [this, answer, peer, answerText, plan]() {
        transmit(answer, peer, answerText, plan.note);
        if (!plan.duplicate)
            return;
        if (plan.duplicateDelayMs <= 0) {
            transmit(answer, peer, answerText, "duplicate");
            return;
        }
        // The copy's delay counts from the first sending, not from the request: with delayMs 100
        // and duplicateDelayMs 30 it leaves after about 130 ms.
        after(plan.duplicateDelayMs, [this, answer, peer, answerText]() { transmit(answer, peer, answerText, "duplicate"); });
    };
    if (plan.delayMs <= 0) {
        send();
        return;
    }
    after(plan.delayMs, send);
}

void LoaderPort::after(int ms, std::function<void()> action)
{
    // The handler holds the timer's shared pointer, which keeps the timer alive until it fires; a
    // local timer would be destroyed on return and cancel the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(ms));
    timer->async_wait([timer, action = std::move(action)](const boost::system::error_code& error) {
        if (!error)
            action();
    });
}

void LoaderPort::transmit(const Bytes& packet, const boost::asio::ip::udp::endpoint& peer, const std::string& decoded,
                          const std::string& note)
{
    boost::system::error_code error;
    // With an error code passed in, a failed send does not throw; it ends up in the journal and
    // the sendFailures count.
    socket_.send_to(boost::asio::buffer(packet), peer, 0, error);
    // A status inside a relayed answer has the relayed type in byte 1 and is not kept. For a stale
    // reply, packet is lastStatus_ itself and the assignment changes nothing.
    if (packet.size() > 1 && packet[1] == answerType::status)
        lastStatus_ = packet;
    if (journal_.enabled())
        journal_.write({"out", "udp", wire::loaderPort, endpointText(peer), packet.data(), packet.size(), decoded,
                        error ? note + (note.empty() ? "" : "; ") + "send failed: " + error.message() : note});
    device_.count(error ? "sendFailures" : "answersSent");
}

}  // namespace devsim
