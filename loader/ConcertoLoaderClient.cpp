#include "loader/ConcertoLoaderClient.h"

#include "wire/Crc16.h"
#include "loader/LoaderPackets.h"
#include "log/LogStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Brenlow {
namespace ConcertoLoader {

using namespace loaderpacket;

ConcertoLoaderClient::ConcertoLoaderClient(std::shared_ptr<DatagramChannel> channel) : channel_(std::move(channel))
{
    channel_->open();
}

bool ConcertoLoaderClient::sendRequest(const uint8_t* packet, int length)
{
    const int discarded = channel_->discardPending();
    if (discarded > 0)
        logStream() << "Discarded " << discarded << " stale datagram(s)\n";
    if (!channel_->send(packet, length)) {
        logStream() << "\nBuffer send error\n";
        return false;
    }
    return true;
}

bool ConcertoLoaderClient::readStatus(bool reportError)
{
    std::array<uint8_t, statusAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), statusAnswerSize, loaderReceiveTimeoutMs);
    if (received <= 0) {
        error_ = true;
        return false;
    }
    if (!checkCrc(answer.data(), received)) {
        logStream() << "ERROR: CRC mismatch on recv error\n";
        error_ = true;
        return false;
    }
    if (answer[1] != answerStatus) {
        logStream() << "\nERROR : Unknown answer " << static_cast<char>(answer[1]) << "\n";
        error_ = true;
        return false;
    }
    if (reportError && !reportLoaderError(answer.data()))
        error_ = true;
    return true;
}

bool ConcertoLoaderClient::statusCommand(const uint8_t* packet, int length, bool reportError)
{
    const bool sent = sendRequest(packet, length);
    const bool read = readStatus(reportError);
    return sent && read;
}

bool ConcertoLoaderClient::beginRamWrite()
{
    const auto packet = shortRequest(cmdBeginRamWrite);
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::writeRam(uint32_t address, const uint8_t* data, uint32_t length)
{
    const auto packet = ramWriteRequest(address, data, length);
    if (packet.empty())
        return false;
    return statusCommand(packet.data(), static_cast<int>(packet.size()));
}

bool ConcertoLoaderClient::readRam(uint32_t address, uint8_t* destination, uint32_t length)
{
    const auto packet = shortRequest(cmdReadRam, address, length);
    const bool sent = sendRequest(packet.data(), shortRequestSize);
    std::array<uint8_t, ramDataAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), ramDataAnswerSize, loaderReceiveTimeoutMs);
    if (received < 2 || !checkCrc(answer.data(), received)) {
        logStream() << "ERROR: Checksum mismatch on ram read\n";
        return false;
    }
    // Never past the datagram that arrived, nor past what the caller asked for.
    const uint32_t announced = getU32(&answer[8]);
    const uint32_t arrived = received > ramDataOffset + 2 ? static_cast<uint32_t>(received - ramDataOffset - 2) : 0;
    if (announced > arrived) {
        logStream() << "ERROR: RAM data length mismatch on ram read: data=" << announced << ", received=" << arrived
                    << "\n";
        return false;
    }
    std::memcpy(destination, &answer[ramDataOffset], std::min(announced, length));
    return sent;
}

bool ConcertoLoaderClient::endRamWrite()
{
    const auto packet = shortRequest(cmdEndRamWrite);
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::initFlash()
{
    const auto packet = longRequest(cmdInitFlash);
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::eraseSector(uint32_t address)
{
    const auto packet = longRequest(cmdEraseSector, address);
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::programFlash(uint32_t ramSource, uint32_t flashDestination, uint32_t byteCount)
{
    // On the wire the flash destination comes first.
    const auto packet = longRequest(cmdProgramFlash, 0, flashDestination, ramSource, byteCount);
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::finishFlash()
{
    const auto packet = longRequest(cmdFinishFlash);
    return statusCommand(packet.data(), longRequestSize);
}

bool ConcertoLoaderClient::startProgram(uint32_t startAddress)
{
    // The loader leaves for the started program: nothing answers.
    const auto packet = shortRequest(cmdStartProgram, startAddress);
    return sendRequest(packet.data(), shortRequestSize);
}

uint16_t ConcertoLoaderClient::getCrc(uint32_t address, uint32_t byteCount)
{
    const auto packet = shortRequest(cmdGetCrc, address, byteCount);
    const bool sent = sendRequest(packet.data(), shortRequestSize);
    (void)sent;  // the answer alone decides; a failed send normally ends in a time-out
    std::array<uint8_t, crcAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), crcAnswerSize, loaderReceiveTimeoutMs);
    lastCrcReceived_ = false;
    if (received > 0) {
        if (!checkCrc(answer.data(), received)) {
            logStream() << "ERROR: CRC mismatch on recv crc result\n";
        } else if (answer[1] == answerCrc) {
            lastCrcReceived_ = true;
        } else if (answer[1] == answerStatus) {
            if (!reportLoaderError(answer.data()))
                error_ = true;
        }
    }
    if (lastCrcReceived_)
        return getU16(&answer[12]);
    logStream() << "ERROR: Can't recv crc\n";
    return 0xFFFF;
}

DeviceInfo ConcertoLoaderClient::getDeviceInfo(int timeoutMs)
{
    const auto packet = shortRequest(cmdGetDeviceInfo);
    sendRequest(packet.data(), shortRequestSize);
    std::array<uint8_t, deviceInfoAnswerSize> answer{};
    const int received = channel_->receive(answer.data(), deviceInfoAnswerSize, timeoutMs);
    DeviceInfo info;
    if (received <= 0)
        return info;
    if (!checkCrc(answer.data(), received)) {
        logStream() << "ERROR: CRC mismatch on recv devid\n";
        return info;
    }
    if (answer[1] == answerDeviceInfo) {
        info.devId = answer[4];
        info.modId = answer[8];
        // The text ends where the CRC begins, whatever the length field claims.
        const int room = std::max(received - deviceInfoTextOffset - 2, 0);
        const uint32_t length = std::min(getU32(&answer[12]), static_cast<uint32_t>(room));
        info.description.assign(reinterpret_cast<const char*>(&answer[deviceInfoTextOffset]), length);
    } else if (answer[1] == answerStatus) {
        if (!reportLoaderError(answer.data()))
            error_ = true;
    }
    return info;
}

void ConcertoLoaderClient::reservedOperation()
{
    throw std::logic_error("The method or operation is not implemented.");
}

bool ConcertoLoaderClient::hasError()
{
    return error_;
}

bool ConcertoLoaderClient::resetC28Core()
{
    const auto packet = shortRequest(cmdResetC28Core);
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::startC28Core(uint32_t parameter, bool reportError)
{
    const auto packet = shortRequest(cmdStartC28Core, parameter);
    return statusCommand(packet.data(), shortRequestSize, reportError);
}

bool ConcertoLoaderClient::disableWriteProtection(int)
{
    const auto packet = shortRequest(cmdDisableWriteProtection);
    return statusCommand(packet.data(), shortRequestSize);
}

bool ConcertoLoaderClient::lastCrcReceived() const
{
    return lastCrcReceived_;
}

}  // namespace ConcertoLoader
}  // namespace Brenlow
