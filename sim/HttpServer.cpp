/*
 * Accepts TCP connections and serves one request on each while the device is in application mode.
 * A session collects bytes until the empty line, passes the head to respond(), writes the answer
 * and closes. respond() is where a valid request starts the loader. The accept loop and the
 * sessions run as handlers of the io_context, and the sessions keep references to the server and
 * the journal, so both must outlive them.
 */
#include "sim/HttpServer.h"

#include "wire/WireContract.h"
#include "sim/Network.h"

#include <memory>

namespace devsim {

namespace {
constexpr size_t maxRequestHead = 4096;
constexpr auto requestTimeout = std::chrono::seconds(5);

// Nobody stores a session: each pending handler holds a shared pointer to it, and it is destroyed
// when the last handler is gone. It must therefore be created with make_shared before start() is
// called.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, HttpServer& server, Journal& journal, uint16_t port)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server), journal_(journal), port_(port)
    {
        // The error_code form keeps a peer that has already disconnected from throwing out of the
        // constructor.
        boost::system::error_code error;
        peer_ = endpointText(socket_.remote_endpoint(error));
    }

    void start()
    {
        auto self = shared_from_this();
        // One deadline covers the whole exchange. Further reads do not extend it, so a client
        // sending a byte at a time is still cut off after five seconds.
        timer_.expires_after(requestTimeout);
        timer_.async_wait([self](const boost::system::error_code& error) {
            // finish() cancels the timer, which arrives here as an error and needs no action. On a
            // real timeout, closing the socket makes the pending operation fail, and that leads to
            // finish().
            if (!error) {
                self->journalIn("", "timed out before a complete request");
                boost::system::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        read();
    }

private:
    void read()
    {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(chunk_), [self](const boost::system::error_code& error, size_t n) {
            if (error)
                return self->finish();
            self->request_.append(self->chunk_.data(), n);
            // The whole text is searched again because the empty line may be split between two
            // reads, such as "\r\n\r" and then "\n".
            const size_t end = self->request_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The four end bytes count towards the limit, so a head of exactly 4096 bytes with
                // them is accepted. Anything received after them is not parsed.
                if (end + 4 > maxRequestHead)
                    return self->reply({431, "Request Header Fields Too Large", "request too large\n"}, "too large");
                const std::string head = self->request_.substr(0, end);
                return self->reply(self->server_.respond(head), "");
            }
            // Bounds the memory used by a client that never sends the empty line.
            if (self->request_.size() > maxRequestHead)
                return self->reply({431, "Request Header Fields Too Large", "request too large\n"}, "too large");
            self->read();
        });
    }

    void journalIn(const std::string& decoded, const std::string& note)
    {
        journal_.write({"in", "tcp", port_, peer_, reinterpret_cast<const uint8_t*>(request_.data()),
                        std::min(request_.size(), maxRequestHead + 512), decoded, note});
    }

    void reply(const HttpServer::Response& response, const std::string& note)
    {
        const size_t lineEnd = request_.find("\r\n");
        // Without a line end, find returns npos and the minimum picks 200, so an endless first
        // line is cut in the journal.
        journalIn(request_.substr(0, std::min(lineEnd, size_t(200))), note);
        // Kept in a member because async_write needs the bytes to stay in place until its handler
        // runs.
        text_ = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(response.body.size()) +
                "\r\nConnection: close\r\n\r\n" + response.body;
        journal_.write({"out", "tcp", port_, peer_, reinterpret_cast<const uint8_t*>(text_.data()), text_.size(),
                        std::to_string(response.status) + " " + response.reason, ""});
        auto self = shared_from_this();
        boost::asio::async_write(socket_, boost::asio::buffer(text_),
                                 [self](const boost::system::error_code&, size_t) { self->finish(); });
    }

    // This may run after the timeout has closed the socket, so errors from shutdown and close are
    // ignored.
    void finish()
    {
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    HttpServer& server_;
    Journal& journal_;
    uint16_t port_;
    std::string peer_;
    std::array<char, 1024> chunk_{};
    std::string request_;
    std::string text_;
};
}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, const boost::asio::ip::address& address, uint16_t port,
                       Device& device, ProgrammingModeListener& programmingMode, Journal& journal,
                       std::function<void()> startLoader)
    : io_(io), acceptor_(io), port_(port), device_(device), programmingMode_(programmingMode), journal_(journal),
      startLoader_(std::move(startLoader))
{
    bindTcp(acceptor_, address, port);
}

void HttpServer::start() { accept(); }

void HttpServer::accept()
{
    acceptor_.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        // Closing the acceptor ends the loop here. After other errors it goes on accepting.
        if (error == boost::asio::error::operation_aborted)
            return;
        if (!error) {
            // The mode is checked once per connection, so a session already begun continues if the
            // mode changes.
            if (device_.mode() == Device::Mode::Application) {
                std::make_shared<HttpSession>(std::move(socket), *this, journal_, port_)->start();
            } else {
                // The loaders have no TCP service: the connection is dropped unanswered.
                boost::system::error_code ignored;
                journal_.write({"in", "tcp", port_, endpointText(socket.remote_endpoint(ignored)), nullptr, 0,
                                "connection", "closed: loader mode"});
                socket.close(ignored);
            }
        }
        accept();
    });
}

// Checks run from syntax to path to method, and only a request that passes them all reaches the
// programming-mode check. A wrong path or method thus does not consume an earlier programming-mode
// request.
HttpServer::Response HttpServer::respond(const std::string& head)
{
    device_.count("httpRequests");
    const std::string line = head.substr(0, head.find("\r\n"));
    // In "GET /x HTTP/1.1" the blanks are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from position 4.
    const size_t firstBlank = line.find(' ');
    const size_t secondBlank = firstBlank == std::string::npos ? std::string::npos : line.find(' ', firstBlank + 1);
    if (secondBlank == std::string::npos || line.compare(secondBlank + 1, 5, "HTTP/") != 0)
        return {400, "Bad Request", "malformed request\n"};
    const std::string method = line.substr(0, firstBlank);
    const std::string target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    if (target != wire::loaderStartPath)
        return {404, "Not Found", "not found\n"};
    if (method != "GET")
        return {405, "Method Not Allowed", "only GET\n"};
    if (!programmingMode_.consumeRecentRequest())
        return {403, "Forbidden", "programming mode was not requested\n"};
    // Called before the 200 answer is built and written, so the callback runs while the client is
    // still waiting.
    startLoader_();
    return {200, "OK", "starting loader\n"};
}

}  // namespace devsim
