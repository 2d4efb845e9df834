#include "programming/QLoaderThread.h"

#include "log/LogStream.h"
#include "log/PrintableText.h"
#include "programming/IdentityRead.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"
#include "programming/Progress.h"

namespace {
// A core that does not answer must not block the caller for long; it then reads as id 255.
constexpr int identityReadTimeoutMs = 1000;
}

QLoaderThread::QLoaderThread(std::shared_ptr<LoaderClient> client) : client(std::move(client))
{
}

void QLoaderThread::noteCause(const std::string& text)
{
    keepFirstCause(cause, *client, text);
}

bool QLoaderThread::checkAndStart(std::shared_ptr<MemoryData> newImage, bool disableWriteProtection)
{
    image = std::move(newImage);
    disableProtection = disableWriteProtection;
    DeviceInfo device;
    try {
        device = readIdentity(*client, identityReadTimeoutMs);
    } catch (const std::exception& e) {
        logStream() << "ERROR: Reading the device information failed: " << e.what() << "\n";
        noteCause(std::string("reading the device information failed: ") + e.what());
        return false;
    }
    logStream() << ">>> Device info: <" << printableText(device.description) << "> id=" << int(device.devId)
                << " mod=" << int(device.modId) << "\n";
    const uint16_t identity = image->identity();
    const int hexId = identity & 0xFF;
    const int hexMod = identity >> 8;
    logStream() << ">>> Hex info: id=" << hexId << " mod=" << hexMod << "\n";
    // Id 255 means no device information arrived: it matches no image, not even one without
    // an identity record (0xFFFF).
    if (device.devId != 255 && device.devId == hexId && device.modId == hexMod) {
        start(QThread::InheritPriority);
        return true;
    }
    logStream() << "ERROR: Firmware doesn't match device\n";
    noteCause(device.devId == 255 ? "the loader did not answer the device information request"
                                  : "the image is for id=" + std::to_string(hexId) + " mod=" + std::to_string(hexMod) +
                                        ", the device reports id=" + std::to_string(device.devId) +
                                        " mod=" + std::to_string(device.modId));
    return false;
}

void QLoaderThread::runProcedure(const std::shared_ptr<FlashProcedure>& procedure)
{
    error = 0;
    procedure->setCancelRequest(&cancelRequested);
    procedure->setWriteMode(writeMode);
    // An exception leaving run() would end the process with the core half-written.
    try {
        programAndStart(*procedure);
    } catch (const std::exception& e) {
        logStream() << "\nProcess stopped due to an error: " << e.what() << "\n";
        noteCause(e.what());
        error = -1;
    }
    if (error != 0)
        noteCause({});
    counts = procedure->sectorCounts();
    postProgress(100);
}

void QLoaderThread::programAndStart(FlashProcedure& procedure)
{
    if (disableProtection) {
        logStream() << ">>> Disabling loader write protection\n";
        client->disableWriteProtection(0);
        procedure.setWriteProtection(false);
    }
    logStream() << ">>> Programming\n";
    if (const FlashResult result = procedure.program(); !result) {
        error = -1;
        if (cause.empty())
            cause = result.cause;
    }
    const uint32_t start = image->startAddress();
    if (start == 0) {
        logStream() << "Start address is not defined. Restart device manually\n";
        // Nothing is started, but an error the loader reported still fails the run.
        if (procedure.hasError()) {
            logStream() << "Process stopped due to errors\n";
            noteCause("the loader reported an error or lost an answer");
            error = -1;
        }
    } else if (procedure.hasError() || error != 0) {
        logStream() << "Process stopped due to errors\n";
        noteCause("the loader reported an error or lost an answer");
        error = -1;
    } else {
        logStream() << "Starting program at " << toHex(start, 8) << "\n";
        if (procedure.resetVectorVerified())
            client->resetVectorVerified();
        if (!client->startProgram(start)) {
            logStream() << "Start program stopped due to errors\n";
            noteCause("the start of the program at " + toHex(start, 8) + " could not be sent");
            error = -1;
        } else {
            started = true;
        }
    }
}

void QC28LoaderThread::run()
{
    runProcedure(std::make_shared<C28Loader>(client, image));
}

void QM3LoaderThread::run()
{
    runProcedure(std::make_shared<M3Loader>(client, image));
}
