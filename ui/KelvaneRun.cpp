// The programming run of the main window: from "Start programming" to "Finish".

#include "ui/Kelvane.h"

#include "discovery/ControllerAddress.h"
#include "images/FirmwareCatalogue.h"
#include "log/LogStream.h"
#include "log/PrintableText.h"
#include "programming/ProgrammingRun.h"
#include "programming/QLoaderThread.h"
#include "ui/QFirmwareDialog.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

namespace {

// The start bar: one tick of the run's start wait per step.
constexpr int startTickIntervalMs = static_cast<int>(ProgrammingRun::startTickInterval.count());
constexpr int startTickCount = ProgrammingRun::startTicks;
constexpr int startTickPercent = 100 / startTickCount;

const char successStyle[] = "background-color: green; color: white";
const char failureStyle[] = "background-color: red; color: white";

}  // namespace

// A run's failure box: the shared text translated; the cause, when the run found one, in the log.
void Kelvane::showRunFailure(ProgrammingRun::Failure failure, int errorCode)
{
    QString text = QCoreApplication::translate("Kelvane", ProgrammingRun::failureMessage(failure));
    if (text.contains(QLatin1String("%1")))
        text = text.arg(errorCode);
    const std::string cause = run ? run->cause() : std::string();
    if (!cause.empty())
        logStream() << ProgrammingRun::failureText(failure, errorCode) << ": " << cause << "\n";
    showError(text);
}

void Kelvane::on_bStartProgramming_clicked(bool)
{
    if (loadFirmwareCatalogue())
        setStage(StartProgramming);
}

void Kelvane::on_bProgramC28_clicked(bool)
{
    setStage(ProgrammingCore1);
}

void Kelvane::on_bProgramARM_clicked(bool)
{
    settleFinishedThread();
    if (stage != ReadyCore2)
        return;
    setStage(ProgrammingCore2);
}

void Kelvane::on_bFinish_clicked(bool)
{
    settleFinishedThread();
    if (stage != Finished)
        return;
    setStage(SelectDevice);
}

// A thread's last progress moves the stage on just before its finished() arrives; a
// click in that gap must not start the next step on a run whose result is still unread
// (its slot would then release the wrong thread or a connection already gone).
void Kelvane::settleFinishedThread()
{
    if (!loaderThread)
        return;
    loaderThread->wait();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool Kelvane::loadFirmwareCatalogue()
{
    std::string cause;
    const bool loaded = loadCatalogue(firmwareList, (options & OptNoZip) != 0, &cause);
    if (!loaded) {
        if (!cause.empty())
            logStream() << "Cannot parse firmware files: " << cause << "\n";
        showError(tr("Cannot parse firmware files"));
        QCoreApplication::exit(-1);
        return false;
    }
    return true;
}

bool Kelvane::enterStartProgramming()
{
    delete run;
    run = nullptr;
    const std::string refused = notOneController(deviceIp.toStdString());
    if (!refused.empty()) {
        logStream() << "Not one controller: " << printableText(deviceIp.toStdString()) << ": " << refused << "\n";
        showError(tr("This address does not name one controller: %1").arg(QString::fromStdString(refused)));
        setStage(SelectDevice);
        return false;
    }
    run = new ProgrammingRun(deviceIp);
    run->setWriteMode((options & OptChangedOnly) ? WriteMode::ChangedOnly : WriteMode::Full);
    if (!run->requestProgrammingMode()) {
        if (!run->lockRefusal().empty())
            showError(QString::fromStdString(run->lockRefusal()));
        else
            showRunFailure(ProgrammingRun::Failure::ProgrammingMode);
        setStage(SelectDevice);
        return false;
    }
    startTick = 1;
    timer.start(startTickIntervalMs);
    return true;
}

void Kelvane::startTickDue()
{
    const int percent = startTick * startTickPercent;
    startTick += 1;
    if (startTick > startTickCount)
        startTick = 0;
    else
        timer.start(startTickIntervalMs);
    setProgress(percent);
}

void Kelvane::setProgress(int value)
{
    QProgressBar* bar = nullptr;
    switch (stage) {
    case StartProgramming:
        bar = ui.pbStartProgress;
        break;
    case ProgrammingCore1:
        bar = ui.pbC28Progress;
        break;
    case ProgrammingCore2:
        bar = ui.pbARMProgress;
        break;
    default:
        return;
    }
    if (value < 100) {
        bar->setValue(value);
        return;
    }
    bar->setValue(0);
    switch (stage) {
    case StartProgramming:
        switchDeviceToLoader();
        break;
    case ProgrammingCore1:
        setStage(firmware.armImage ? ReadyCore2 : Finished);
        break;
    case ProgrammingCore2:
        setStage(Finished);
        break;
    default:
        break;
    }
}

void Kelvane::switchDeviceToLoader()
{
    if (!run || !run->switchToLoader()) {
        showRunFailure(ProgrammingRun::Failure::LoaderSwitch);
        setStage(SelectDevice);
        return;
    }
    if (!selectFirmware()) {
        // No core is started at an address no chosen image gives.
        logStream() << ProgrammingRun::loaderNotice(true, true) << "\n";
        setStage(SelectDevice);
        return;
    }
    setStage(firmware.c28Image ? ReadyCore1 : ReadyCore2);
}

bool Kelvane::selectFirmware()
{
    const QList<FirmwareInfo> matches = run->matchingPackages(firmwareList);
    if (matches.isEmpty()) {
        showRunFailure(ProgrammingRun::Failure::NoFirmware);
        return false;
    }
    if (matches.size() > 1 || (options & OptShowFirmwareDialog)) {
        QFirmwareDialog dialog(nullptr);
        dialog.setFirmwareList(matches);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        firmware = dialog.selectedFirmware();
        return true;
    }
    firmware = matches.first();
    return true;
}

bool Kelvane::enterProgrammingCore1()
{
    QLoaderThread* thread = run ? run->newCoreThread(true) : nullptr;
    return startLoaderThread(thread, firmware.c28Image, SLOT(onC28LoaderFinished()), ProgrammingRun::Failure::Core1Start);
}

bool Kelvane::enterProgrammingCore2()
{
    QLoaderThread* thread = run ? run->newCoreThread(false) : nullptr;
    return startLoaderThread(thread, firmware.armImage, SLOT(onARMLoaderFinished()), ProgrammingRun::Failure::Core2Start);
}

// The window owns the thread from here on; one that cannot start is freed at once.
bool Kelvane::startLoaderThread(QLoaderThread* thread, const std::shared_ptr<MemoryData>& image,
                                const char* finishedSlot, ProgrammingRun::Failure startFailure)
{
    loaderThread = thread;
    bool started = false;
    if (loaderThread && image) {
        connect(loaderThread, SIGNAL(finished()), this, finishedSlot);
        started = loaderThread->checkAndStart(image, false);
    }
    if (!started) {
        delete loaderThread;
        loaderThread = nullptr;
        showRunFailure(startFailure);
        setStage(SelectDevice);
    }
    return started;
}

void Kelvane::enterFinished()
{
    setResult(ui.programResult2, true);
}

void Kelvane::onC28LoaderFinished()
{
    if (!loaderThread || endAbandonedRun(1))
        return;
    disconnect(loaderThread, SIGNAL(finished()), this, SLOT(onC28LoaderFinished()));
    if (run)
        run->finishCore1();
    const int errorCode = loaderThread->errorCode();
    if (errorCode != 0) {
        setResult(ui.programResult1, false);
        showRunFailure(ProgrammingRun::Failure::Core1, errorCode);
        setStage(SelectDevice);
    } else {
        setResult(ui.programResult1, true);
    }
    releaseLoaderThread();
}

void Kelvane::onARMLoaderFinished()
{
    if (!loaderThread || endAbandonedRun(2))
        return;
    disconnect(loaderThread, SIGNAL(finished()), this, SLOT(onARMLoaderFinished()));
    const int errorCode = loaderThread->errorCode();
    if (errorCode != 0) {
        setResult(ui.programResult2, false);
        showRunFailure(ProgrammingRun::Failure::Core2, errorCode);
        setStage(SelectDevice);
    }
    releaseLoaderThread();
}

void Kelvane::releaseLoaderThread()
{
    // finished() is emitted from the thread's own clean-up; let that end before freeing it.
    loaderThread->wait();
    delete loaderThread;
    loaderThread = nullptr;
}

void Kelvane::setResult(QLabel* label, bool success)
{
    label->setStyleSheet(QString::fromLatin1(success ? successStyle : failureStyle));
    label->setText(success ? tr("Success.") : tr("Error."));
}
