#pragma once
// Finds controllers: broadcasts the discovery query and reports each replying address once per search.

#include "platform/Platform.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class UdpPort;

class QBrenlowDeviceFinder : public QObject {
    Q_OBJECT

public:
    explicit QBrenlowDeviceFinder(QObject* parent = nullptr);
    ~QBrenlowDeviceFinder() override;

signals:
    void deviceFound(QString serialNum, QString name, QString ip);

public slots:
    bool init();
    bool start(const char* deviceName);

private:
    void onReceive(const uint8_t* data, std::size_t length, std::string& senderText);

    std::unique_ptr<UdpPort> receivePort;
    std::unique_ptr<UdpPort> sendPort;
    // Searched and appended on the receive thread, emptied by start() on the caller's thread.
    QStringList seenAddresses;
    QMutex seenAddressesMutex;
    std::vector<platform::LocalAddress> ownAddresses;   // as of the search's start
};
