// kelvane-devsim: one simulated controller on real sockets.

#include "sim/Device.h"
#include "sim/DiscoveryResponder.h"
#include "sim/FaultInjector.h"
#include "sim/HttpServer.h"
#include "sim/Journal.h"
#include "sim/LoaderPort.h"
#include "sim/ProgrammingModeListener.h"
#include "sim/SimOptions.h"

#include <boost/asio.hpp>

#include <filesystem>
#include <iostream>
#include <memory>

namespace {
constexpr auto stateSaveInterval = std::chrono::seconds(1);

// Creates the last path component alone, so the parent must exist. An existing directory makes
// create_directory return false without an error, hence the test of both; the second check refuses
// a path that is something else.
void ensureDirectory(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::create_directory(path, error) && error)
        throw std::runtime_error("cannot create state directory " + path + ": " + error.message());
    if (!std::filesystem::is_directory(path, error))
        throw std::runtime_error("state directory " + path + " is not a directory");
}

// Each tick arms the next one, and a cancelled wait ends the chain. The timer and the device are
// captured by reference, so both must outlive the handlers.
void saveTicker(boost::asio::steady_timer& timer, devsim::Device& device)
{
    timer.expires_after(stateSaveInterval);
    timer.async_wait([&timer, &device](const boost::system::error_code& error) {
        if (error)
            return;
        device.saveIfNeeded();
        saveTicker(timer, device);
    });
}
}  // namespace

int main(int argc, char** argv)
{
    using namespace devsim;
    int exitCode = 0;
    const auto options = parseOptions(argc, argv, exitCode);
    if (!options)
        return exitCode;

    try {
        boost::system::error_code parseError;
        const auto address = boost::asio::ip::make_address_v4(options->bindAddress, parseError);
        if (parseError)
            throw std::runtime_error("--bind: \"" + options->bindAddress + "\" is not an IPv4 address");

        ensureDirectory(options->stateDir);
        Journal journal(options->journal);
        FaultInjector faults(*options);
        Device device(*options, faults);
        device.open();

        // Declared before the timers and servers that use it, so it is destroyed after them.
        boost::asio::io_context io;
        boost::asio::steady_timer loaderStart(io);
        LoaderPort loaderPort(io, address, device, faults, journal);
        DiscoveryResponder discovery(io, address, device, journal, options->serial, options->name);
        // Bad text throws here and ends in the catch below with exit code 1.
        if (!options->announceAddress.empty())
            discovery.announce(boost::asio::ip::make_address_v4(options->announceAddress));
        ProgrammingModeListener programmingMode(io, address, device, journal);
        HttpServer http(io, address, options->httpPort, device, programmingMode, journal, [&]() {
            if (options->noLoader)
                return;
            // Setting the expiry cancels a wait still pending, so a repeated request restarts the
            // delay and the cancelled handler sees an error and does nothing.
            loaderStart.expires_after(std::chrono::milliseconds(options->loaderDelayMs));
            loaderStart.async_wait([&device](const boost::system::error_code& error) {
                // The mode is read when the delay ends, because it may have changed since the
                // request.
                if (!error && device.mode() == Device::Mode::Application) {
                    device.enterLoader();
                    device.save();
                }
            });
        });

        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        // Stopping the context lets run() return, so the last save happens on the normal path
        // instead of in a signal handler.
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        boost::asio::steady_timer saver(io);
        // The pending tick also keeps run() from running out of work.
        saveTicker(saver, device);

        loaderPort.start();
        discovery.start();
        programmingMode.start();
        http.start();

        std::cout << "kelvane-devsim ready" << std::endl;
        io.run();
        device.save();
    } catch (const std::exception& error) {
        std::cerr << "kelvane-devsim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
