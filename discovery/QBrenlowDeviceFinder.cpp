/*
 * Runs a search for controllers over two UDP ports, one for queries and one for replies. init
 * opens both and starts the receive thread, and must succeed before start can send. Each start
 * forgets the addresses of the last search, then sends the query. Replies reach onReceive on the
 * receive thread, which drops repeats and unusable addresses and emits deviceFound for the others;
 * a mutex guards the state it shares with start.
 */
#include "discovery/QBrenlowDeviceFinder.h"

#include "discovery/ControllerAddress.h"
#include "discovery/DiscoveryPackets.h"
#include "discovery/ExtendedBroadcast.h"
#include "discovery/UdpPort.h"
#include "log/LogStream.h"
#include "wire/WireContract.h"

#include <boost/bind/bind.hpp>

#include <QMutexLocker>

#include <exception>

namespace {
const char* const limitedBroadcastText = "255.255.255.255";
}

QBrenlowDeviceFinder::QBrenlowDeviceFinder(QObject* parent)
    : QObject(parent)
{
}

QBrenlowDeviceFinder::~QBrenlowDeviceFinder()
{
    // The receive thread must be gone before the state its callback touches.
    receivePort.reset();
    sendPort.reset();
}

bool QBrenlowDeviceFinder::init()
{
    // receivePort is assigned last, so when it is set both ports are, and a repeated call changes
    // nothing.
    if (receivePort)
        return true;
    try {
        // Both ports are built in locals. If anything here throws, the members stay empty, and
        // init can be called again.
        auto receiver = std::make_unique<UdpPort>(wire::discoveryReplyPort);
        auto sender = std::make_unique<UdpPort>(wire::discoveryQueryPort, std::string(limitedBroadcastText),
                                                UdpPort::Broadcast);
        // Registered before the thread starts, so the first datagram already finds its handler.
        receiver->addReceiveCallback(
            boost::bind(&QBrenlowDeviceFinder::onReceive, this, boost::placeholders::_1, boost::placeholders::_2,
                        boost::placeholders::_3));
        receiver->startReceive();
        receiver->startThread();
        sendPort = std::move(sender);
        receivePort = std::move(receiver);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool QBrenlowDeviceFinder::start(const char* deviceName)
{
    if (!sendPort)
        return false;
    const std::vector<uint8_t> query = buildDiscoveryQuery(deviceName);
    {
        // Done before the query goes out; clearing later could wipe an address that had just
        // replied and let it be reported twice. ownAddresses is replaced under the same lock
        // because onReceive reads it there.
        QMutexLocker lock(&seenAddressesMutex);
        seenAddresses.clear();
        ownAddresses = platform::localAddresses();
    }
    if (isExtendedBroadcastEnabled())
        return sendExtendedBroadcast(query.data(), static_cast<int>(query.size()));
    return sendPort->send(query.data(), query.size());
}

// Repeats are recognised by the address inside the reply; the sender's address is not used.
void QBrenlowDeviceFinder::onReceive(const uint8_t* data, std::size_t length, std::string&)
{
    DiscoveryReply reply;
    if (!parseDiscoveryReply(data, length, reply))
        return;
    const QString ip = QString::fromStdString(reply.ipText);
    std::string refused;
    {
        QMutexLocker lock(&seenAddressesMutex);
        if (seenAddresses.contains(ip, Qt::CaseSensitive))
            return;
        // Noted before the address is judged, so a refused one is logged once per search and not
        // for each repeat.
        seenAddresses.append(ip);
        refused = notOneController(reply.ipText, ownAddresses);
    }
    // Such a reply would make one run program every controller the address reaches.
    if (!refused.empty()) {
        logStream() << "Ignored a discovery reply naming " << reply.ipText << ": " << refused
                    << ", not one controller\n";
        return;
    }
    // Emitted on the receive thread with the mutex released, so a directly connected slot may call
    // start() without blocking on it.
    emit deviceFound(QString::number(reply.serialNumber),
                     QString::fromUtf8(reply.name.data(), static_cast<int>(reply.name.size())), ip);
}
