/*
 * Moves one device from its application into its loader and gives access to both cores from there.
 * switchToLoader sends an HTTP GET to the application, then polls the M3 client for device
 * information until an id other than 255 arrives; the restart, start and identity reads that
 * follow use the clients made from the same link. Resetting and starting the C28 core goes through
 * the M3 client, so the M3 loader has to be running by then.
 */
#include "programming/QLoaderInit.h"

#include "link/Semaphore.h"
#include "wire/WireContract.h"
#include "log/LogStream.h"
#include "log/PrintableText.h"
#include "programming/IdentityRead.h"

#include <boost/asio.hpp>

#include <chrono>
#include <thread>

namespace {

constexpr int loaderStartBudgetMs = 3000;
constexpr int loaderPollMs = 100;
constexpr int deviceInfoTimeoutMs = 500;
constexpr auto c28ResetPause = std::chrono::milliseconds(50);
constexpr int httpConnectTimeoutMs = 500;

std::string loaderStartRequest(const std::string& host)
{
    return std::string("GET ") + wire::loaderStartPath + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
           "Accept: */*\r\n" + "Connection: close\r\n\r\n";
}

// Returns an empty text on success, else the reason.
std::string writeLoaderStartRequest(boost::asio::io_context& io, const ControllerAddress& controller, uint16_t port)
{
    boost::system::error_code error;
    const boost::asio::ip::address address(controller.ip());
    boost::asio::ip::tcp::socket socket(io);
    // Shared with the handler, which may complete after the caller has given up.
    auto connectResult = std::make_shared<boost::system::error_code>();
    auto connected = std::make_shared<Semaphore>();
    socket.async_connect(boost::asio::ip::tcp::endpoint(address, port),
                         [connectResult, connected](const boost::system::error_code& result) {
                             *connectResult = result;
                             // Posted after the result is stored, so the waiting thread never
                             // reads an unfinished value.
                             connected->post();
                         });
    if (!connected->waitFor(httpConnectTimeoutMs))
        return "Http connect timeout";
    if (*connectResult)
        return "Http connect failed";

    const std::string request = loaderStartRequest(controller.text());
    boost::asio::write(socket, boost::asio::buffer(request), error);
    if (error)
        return boost::system::system_error(error, "write").what();
    socket.close(error);
    return {};
}

}  // namespace

// Runs the I/O context on a short-lived thread, so that the caller can give up on the connect
// after 500 ms. An exception becomes the failure text instead of leaving the function, so the
// thread is stopped and joined on that path too.
bool sendLoaderStartRequest(const ControllerAddress& address, uint16_t httpPort, std::string* failureText)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::string failure;
    try {
        failure = writeLoaderStartRequest(io, address, httpPort);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The work guard keeps run() from returning on its own; without this stop the join would never
    // end.
    io.stop();
    runner.join();
    work.reset();
    if (failureText)
        *failureText = failure;
    if (!failure.empty()) {
        logStream() << "Error while sending http request: " << failure << "\n";
        return false;
    }
    return true;
}

QLoaderInit::QLoaderInit(const ControllerAddress& address, const ExchangePolicy& policy)
    : link(boost::asio::ip::address(address.ip()), policy),
      m3Client(link.client(Core::M3)),
      c28Client(link.client(Core::C28)),
      address(address)
{
}

QLoaderInit::~QLoaderInit() = default;

bool QLoaderInit::switchToLoader(uint16_t httpPort)
{
    logStream() << ">>> Sending loader start request\n";
    // The result is not tested: success rests on the loader's answer alone, so a device already in
    // its loader passes even when the request fails.
    sendLoaderStartRequest(address, httpPort, &startFailure);
    logStream() << ">>> Waiting for loader to start\n";
    return waitForLoader(loaderStartBudgetMs);
}

bool QLoaderInit::waitForLoader(int timeoutMs)
{
    // Each poll takes 100 ms off the budget and the last 100 ms is not used: 3000 gives 29 polls,
    // from 3000 down to 200.
    for (; timeoutMs > loaderPollMs; timeoutMs -= loaderPollMs) {
        const DeviceInfo info = m3Client->getDeviceInfo(loaderPollMs);
        if (info.devId != 255) {
            logStream() << "Device connected devId=" << toHex(info.devId, 2) << " modId=" << toHex(info.modId, 2)
                        << " (" << printableText(info.description) << ")\n";
            return true;
        }
    }
    return false;
}

void QLoaderInit::restartC28()
{
    logStream() << "Restarting C28 core\n";
    m3Client->resetC28Core();
    std::this_thread::sleep_for(c28ResetPause);
    m3Client->startC28Core(0, true);
}

void QLoaderInit::startC28()
{
    logStream() << "Starting C28 core\n";
    m3Client->startC28Core(0, false);
}

DeviceInfo QLoaderInit::readDeviceInfo(Core core)
{
    return readIdentity(*client(core), deviceInfoTimeoutMs);
}

std::shared_ptr<LoaderClient> QLoaderInit::client(Core core)
{
    return core == Core::C28 ? c28Client : m3Client;
}
