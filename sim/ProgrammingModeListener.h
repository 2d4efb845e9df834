#pragma once
// UDP port 3459 in application mode: watches for the three programming-mode datagrams in order.

#include "sim/Device.h"
#include "sim/Journal.h"

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace devsim {

class ProgrammingModeListener {
public:
    ProgrammingModeListener(boost::asio::io_context& io, const boost::asio::ip::address& address, Device& device,
                            Journal& journal);
    void start();

    // True, once, when the whole sequence arrived within the last window.
    bool consumeRecentRequest();

private:
    void onDatagram(size_t length);

    boost::asio::ip::udp::socket socket_;
    Device& device_;
    Journal& journal_;
    std::array<uint8_t, 1500> buffer_{};
    boost::asio::ip::udp::endpoint peer_;
    size_t matched_ = 0;
    std::optional<std::chrono::steady_clock::time_point> completedAt_;
};

}  // namespace devsim
