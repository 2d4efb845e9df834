/*
 * Arms programming mode when the expected datagrams arrive in order while the application runs.
 * matched_ counts the steps seen so far, and completing the sequence stores a time that
 * consumeRecentRequest later checks and uses up.
 */
#include "sim/ProgrammingModeListener.h"

#include "wire/WireContract.h"
#include "sim/Network.h"

#include <algorithm>

namespace devsim {

namespace {
constexpr auto programmingModeWindow = std::chrono::seconds(30);
}

ProgrammingModeListener::ProgrammingModeListener(boost::asio::io_context& io, const boost::asio::ip::address& address,
                                                 Device& device, Journal& journal)
    : socket_(io), device_(device), journal_(journal)
{
    bindUdp(socket_, address, wire::programmingModePort);
}

void ProgrammingModeListener::start()
{
    receiveEach(socket_, buffer_, peer_, [this](size_t length) { onDatagram(length); });
}

void ProgrammingModeListener::onDatagram(size_t length)
{
    std::string note;
    auto is = [&](size_t step) {
        // The length is compared first, since buffer_ may still hold bytes of an earlier, longer
        // datagram. The index stays in range because matched_ returns to 0 as soon as the sequence
        // is complete.
        const auto& expected = wire::programmingModeSequence[step];
        return length == expected.size() && std::equal(expected.begin(), expected.end(), buffer_.begin());
    };
    if (device_.mode() != Device::Mode::Application) {
        note = "ignored: loader mode";
    } else if (is(matched_)) {
        ++matched_;
        note = "step " + std::to_string(matched_) + " of 3";
        if (matched_ == wire::programmingModeSequence.size()) {
            // The window starts at the last datagram, and completing the sequence again restarts
            // it. The steady clock keeps it unaffected by changes of the system time.
            completedAt_ = std::chrono::steady_clock::now();
            matched_ = 0;
            device_.count("programmingModeRequests");
            note += ": programming mode armed";
        }
    } else {
        // A stray datagram breaks the sequence; it may itself begin a new one.
        matched_ = is(0) ? 1 : 0;
        note = matched_ ? "step 1 of 3 (restart)" : "ignored: out of sequence";
    }
    journal_.write({"in", "udp", wire::programmingModePort, endpointText(peer_), buffer_.data(), length,
                    "programming mode", note});
}

bool ProgrammingModeListener::consumeRecentRequest()
{
    // An age of exactly 30 seconds still counts. Clearing the time on success makes one sequence
    // good for one request; an expired time can stay, as it only gets older.
    const bool recent = completedAt_ && std::chrono::steady_clock::now() - *completedAt_ <= programmingModeWindow;
    if (recent)
        completedAt_.reset();
    return recent;
}

}  // namespace devsim
