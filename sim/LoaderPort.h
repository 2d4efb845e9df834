#pragma once
// UDP port 3456 in loader mode: one answer per request, sent back to its source,
// through the fault injector.

#include "sim/Bytes.h"
#include "sim/Device.h"
#include "sim/FaultInjector.h"
#include "sim/Journal.h"

#include <boost/asio.hpp>

#include <functional>

namespace devsim {

class LoaderPort {
public:
    LoaderPort(boost::asio::io_context& io, const boost::asio::ip::address& address, Device& device,
               FaultInjector& faults, Journal& journal);
    void start();

private:
    void onDatagram(size_t length);
    void sendAnswer(Bytes answer, const boost::asio::ip::udp::endpoint& peer, uint8_t command);
    // Later answers may go out first: held-back ones are overtaken.
    void after(int ms, std::function<void()> action);
    void transmit(const Bytes& packet, const boost::asio::ip::udp::endpoint& peer, const std::string& decoded,
                  const std::string& note);
    void journalIn(size_t length, const std::string& decoded, const std::string& note);

    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    Device& device_;
    FaultInjector& faults_;
    Journal& journal_;
    Bytes buffer_;
    Bytes lastStatus_;   // the last status answer sent, for --stale-answer-to
    boost::asio::ip::udp::endpoint peer_;
};

}  // namespace devsim
