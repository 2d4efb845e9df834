#pragma once
// The application's HTTP server: GET /cgi-bin/firmware starts the loader when the
// programming-mode sequence came first; everything else is refused.

#include "sim/Device.h"
#include "sim/Journal.h"
#include "sim/ProgrammingModeListener.h"

#include <boost/asio.hpp>

#include <functional>

namespace devsim {

class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, const boost::asio::ip::address& address, uint16_t port, Device& device,
               ProgrammingModeListener& programmingMode, Journal& journal, std::function<void()> startLoader);
    void start();

    struct Response {
        int status;
        const char* reason;
        std::string body;
    };
    // The answer to one complete request head (everything up to the empty line).
    Response respond(const std::string& head);

private:
    void accept();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_;
    Device& device_;
    ProgrammingModeListener& programmingMode_;
    Journal& journal_;
    std::function<void()> startLoader_;
};

}  // namespace devsim
