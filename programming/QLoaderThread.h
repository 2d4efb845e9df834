#pragma once

#include "images/MemoryData.h"
#include "loader/LoaderClient.h"
#include "programming/WriteMode.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <string>

class FlashProcedure;

// Programs one core on a worker thread after checking that the image is meant for the device.
class QLoaderThread : public QThread {
    Q_OBJECT
public:
    explicit QLoaderThread(std::shared_ptr<LoaderClient> client);

    // On the caller's thread: identity check, then start. False (logged) when they differ.
    bool checkAndStart(std::shared_ptr<MemoryData> image, bool disableWriteProtection);
    // 0 after a successful run, -1 after a failure or when the thread never ran.
    int errorCode() const { return error; }
    // Whether the run sent the start of the program at the image's start address: otherwise
    // the core is still in its loader.
    bool programStarted() const { return started; }
    // From any thread: the run stops before its next piece, the reset vector still erased.
    void requestCancel() { cancelRequested.store(true); }
    // Before the start: whether the flash pass first compares each sector with the device's.
    void setWriteMode(WriteMode mode) { writeMode = mode; }
    // After the run: what its flash pass did per sector.
    SectorCounts sectorCounts() const { return counts; }
    // Why the identity check refused, or the run failed, in an operator's words: after
    // checkAndStart returned false or the thread has finished; empty when nothing told why.
    const std::string& failureCause() const { return cause; }

protected:
    // The body shared by both cores: lifts protection if asked, programs, starts the program.
    // Never throws: an exception from the socket layer fails the run with its text.
    void runProcedure(const std::shared_ptr<FlashProcedure>& procedure);

    std::shared_ptr<LoaderClient> client;
    std::shared_ptr<MemoryData> image;
    bool disableProtection = false;

private:
    void programAndStart(FlashProcedure& procedure);
    // Keeps the failure's first cause: the loader's, when it met one first.
    void noteCause(const std::string& text);

    std::atomic<bool> cancelRequested{false};
    std::string cause;
    int error = -1;
    bool started = false;
    WriteMode writeMode = WriteMode::Full;
    SectorCounts counts;
};

class QC28LoaderThread : public QLoaderThread {
    Q_OBJECT
public:
    using QLoaderThread::QLoaderThread;

protected:
    void run() override;
};

class QM3LoaderThread : public QLoaderThread {
    Q_OBJECT
public:
    using QLoaderThread::QLoaderThread;

protected:
    void run() override;
};
