#pragma once

#include "discovery/ControllerAddress.h"
#include "loader/LoaderClient.h"
#include "loader/LoaderLink.h"
#include "wire/WireContract.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

// The connection of one programming run to one device: the link to its loader port and a
// loader client per core (the C28 one relayed through the M3 loader).
class QLoaderInit : public QObject {
    Q_OBJECT
public:
    explicit QLoaderInit(const ControllerAddress& address, const ExchangePolicy& policy = ExchangePolicy::recovering());
    ~QLoaderInit() override;

    // Asks the application to start the loader over HTTP, then waits for the M3 loader.
    bool switchToLoader(uint16_t httpPort = wire::httpPort);
    // Why the last switch's HTTP request could not be sent; empty when it was.
    const std::string& loaderStartFailure() const { return startFailure; }
    void restartC28();
    void startC28();
    DeviceInfo readDeviceInfo(Core core);
    std::shared_ptr<LoaderClient> client(Core core);

private:
    bool waitForLoader(int timeoutMs);

    LoaderLink link;
    std::shared_ptr<LoaderClient> m3Client;
    std::shared_ptr<LoaderClient> c28Client;
    ControllerAddress address;
    std::string startFailure;
};

// The HTTP GET that makes the application start its loader; the response is not read.
// True when the request was written; every failure is logged, never thrown, and said in `failure`.
bool sendLoaderStartRequest(const ControllerAddress& address, uint16_t httpPort = wire::httpPort,
                            std::string* failure = nullptr);
