// The programming run of the main window: from "Start programming" to "Finish".

#include "ui/Kelvane.h"

#include "discovery/ControllerAddress.h"
#include "images/FirmwareCatalogue.h"
#include "loader/ExchangePolicy.h"
#include "log/LogStream.h"
#include "log/PrintableText.h"
#include "ui/QFirmwareDialog.h"
#ifdef KELVANE_HISTORY
#include "ui/WindowHistory.h"

#include <QDateTime>
#endif

#include <QtCore/QCoreApplication>

namespace {

const char successStyle[] = "background-color: green; color: white";
const char failureStyle[] = "background-color: red; color: white";

}  // namespace

// A run's failure box: the shared text translated; the cause, when the run found one, in the log.
void Kelvane::showRunFailure(ProgrammingRun::Failure failure, int errorCode)
{
    // Callers show the failure before they return to SelectDevice, while the run is still there to
    // be asked for its cause. Only some messages have a place for the error code, and arg() on a
    // text without one would print a Qt warning.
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
    // Fills firmwareList before the stage changes, because enterStartProgramming counts its
    // packages and hands the list to the run.
    if (loadFirmwareCatalogue())
        setStage(StartProgramming);
}

void Kelvane::on_bProgramC28_clicked(bool)
{
    // The button only asks for the stage; enterProgrammingCore, the stage's entry action, starts
    // the core.
    setStage(ProgrammingCore1);
}

void Kelvane::on_bProgramARM_clicked(bool)
{
    setStage(ProgrammingCore2);
}

void Kelvane::on_bFinish_clicked(bool)
{
    setStage(SelectDevice);
}

bool Kelvane::loadFirmwareCatalogue()
{
    std::string cause;
    const bool loaded = loadCatalogue(firmwareList, (options & OptNoZip) != 0, &cause);
    if (!loaded) {
        if (!cause.empty())
            logStream() << "Cannot parse firmware files: " << cause << "\n";
        showError(tr("Cannot parse firmware files"));
        // exit() only tells the event loop to end once control returns to it, so the false below
        // is what keeps the caller from entering StartProgramming.
        QCoreApplication::exit(-1);
        return false;
    }
    return true;
}

#ifdef KELVANE_HISTORY
namespace {

// The start time is the moment of this call: for a run, when its callbacks are made; for a
// refusal, when it is recorded, so the refusal's start and end nearly coincide.
WindowRunFacts runFacts(const ControllerAddress& address, const QString& serial, const QString& name, int options)
{
    // The table shows the name already made printable.
    return {address.text(), serial.toStdString(), name.toStdString(),
            (options & OptChangedOnly) ? WriteMode::ChangedOnly : WriteMode::Full, QDateTime::currentMSecsSinceEpoch()};
}

}  // namespace
#endif

void Kelvane::recordRefusal(const ControllerAddress& address, const std::string& cause)
{
#ifdef KELVANE_HISTORY
    recordWindowRefusal(runFacts(address, deviceSerial, deviceName, options), cause);
#else
    (void)address;
    (void)cause;
#endif
}

WindowRun::Window Kelvane::runCallbacks(const ControllerAddress& address)
{
    WindowRun::Window callbacks;
#ifdef KELVANE_HISTORY
    // The facts are copied into the callback now, so choosing another device later cannot change
    // what is recorded for this run. The callbacks below hold the window's pointer instead and
    // must not be called once it is gone.
    callbacks.over = [facts = runFacts(address, deviceSerial, deviceName, options)](const ProgrammingRun::Report& report) {
        recordWindowRun(facts, report);
    };
#else
    (void)address;
#endif
    callbacks.choose = [this](const QList<FirmwareInfo>& matches) { return selectFirmware(matches); };
    callbacks.readyFor = [this](Core core) { runReadyFor(core); };
    callbacks.coreEnded = [this](Core core, const CoreReport& report) { runCoreEnded(core, report); };
    callbacks.ended = [this](const ProgrammingRun::Report& report) { runEnded(report); };
    return callbacks;
}

bool Kelvane::enterStartProgramming()
{
    // Destroys the previous run before a new one is built; assigning to run further down would
    // create the new one first. Until then run is null, so the two refusals that follow write
    // their cause to the log themselves.
    run.reset();
    std::string refused;
    const std::optional<ControllerAddress> address = ControllerAddress::parse(deviceIp.toStdString(), &refused);
    if (!address) {
        logStream() << "Not one controller: " << printableText(deviceIp.toStdString()) << ": " << refused << "\n";
        showError(tr("This address does not name one controller: %1").arg(QString::fromStdString(refused)));
        setStage(SelectDevice);
        return false;
    }
    // Nothing is sent, and the controller's program keeps running, when nothing could be programmed.
    if (ProgrammingRun::programmablePackages(firmwareList) == 0) {
        logStream() << ProgrammingRun::failureText(ProgrammingRun::Failure::NoFirmware, 0) << ": "
                    << ProgrammingRun::nothingProgrammable << "\n";
        showError(QCoreApplication::translate("Kelvane", ProgrammingRun::failureMessage(ProgrammingRun::Failure::NoFirmware)));
        recordRefusal(*address, ProgrammingRun::failureText(ProgrammingRun::Failure::NoFirmware, 0) + ": " +
                                    ProgrammingRun::nothingProgrammable);
        setStage(SelectDevice);
        return false;
    }
    RunSettings settings;
    settings.writeMode = (options & OptChangedOnly) ? WriteMode::ChangedOnly : WriteMode::Full;
    run = std::make_unique<WindowRun>(this, runCallbacks(*address), *address, settings);
    // Asked before start(), so a refusal is dealt with here, with its message, its record and the
    // return to SelectDevice, and run->start is not reached.
    const ProgrammingRun::Report requested = run->requestProgrammingMode();
    if (requested.failure != ProgrammingRun::Failure::None) {
        recordRefusal(*address, !requested.reason.empty() ? requested.reason
                                                          : ProgrammingRun::failureText(requested.failure, 0));
        // A busy controller's own reason is shown as it stands; the other failures get the
        // translated text, with the cause in the log.
        if (requested.failure == ProgrammingRun::Failure::ControllerBusy)
            showError(QString::fromStdString(requested.reason));
        else
            showRunFailure(requested.failure);
        setStage(SelectDevice);
        return false;
    }
    // The run's start wait fills the bar; its loader switch and firmware choice follow.
    run->start(firmwareList);
    return true;
}

// The stage decides which bar a value belongs to, and values arriving in other stages are dropped.
// In ProgrammingCore1, 40 moves the Core 1 bar; 100 sets that bar back to 0 and moves on to
// ReadyCore2, or to Finished if the package has no ARM image.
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
    case ProgrammingCore1:
        // Relies on firmware, which selectFirmware has set before a core can be started.
        setStage(firmware.armImage ? ReadyCore2 : Finished);
        break;
    case ProgrammingCore2:
        setStage(Finished);
        break;
    default:
        // The start wait is over: the run goes on to the loader switch.
        break;
    }
}

// Returns an index into matches, or -1 when the dialog is cancelled. The list must not be empty.
// The default options set the dialog bit, so even a single match is put to the operator; without
// that bit it is taken as index 0.
int Kelvane::selectFirmware(const QList<FirmwareInfo>& matches)
{
    int chosen = 0;
    if (matches.size() > 1 || (options & OptShowFirmwareDialog)) {
        QFirmwareDialog dialog(nullptr);
        dialog.setFirmwareList(matches);
        if (dialog.exec() != QDialog::Accepted)
            return -1;
        // The dialog gives back a copy of the package, not its row, so the index is found by
        // comparing the text and both images. Of equal entries the first is taken.
        const FirmwareInfo selected = dialog.selectedFirmware();
        chosen = -1;
        for (int i = 0; i < matches.size() && chosen < 0; ++i)
            if (matches[i].info == selected.info && matches[i].c28Image == selected.c28Image &&
                matches[i].armImage == selected.armImage)
                chosen = i;
        if (chosen < 0)
            return -1;
    }
    firmware = matches[chosen];
    return chosen;
}

void Kelvane::runReadyFor(Core core)
{
    // The first core after the loader switch; the next one follows its predecessor's progress.
    if (stage == StartProgramming)
        setStage(core == Core::C28 ? ReadyCore1 : ReadyCore2);
}

bool Kelvane::enterProgrammingCore(Core core)
{
    // Having no run counts as RunOver: false is returned without a message.
    const WindowRun::CoreStart start = run ? run->startCore(core) : WindowRun::CoreStart::RunOver;
    if (start == WindowRun::CoreStart::Started)
        return true;
    // A run already over has its result on the way; it says what happened.
    if (start == WindowRun::CoreStart::Refused) {
        showRunFailure(core == Core::C28 ? ProgrammingRun::Failure::Core1Start : ProgrammingRun::Failure::Core2Start);
        setStage(SelectDevice);
    }
    return false;
}

void Kelvane::enterFinished()
{
    // Core 2's success appears here, on reaching Finished; onARMLoaderFinished writes only its
    // failure.
    setResult(ui.programResult2, true);
}

void Kelvane::runCoreEnded(Core core, const CoreReport& report)
{
    // The two finishing slots take no arguments, so the code has to be stored before either is
    // called.
    coreError = report.errorCode;
    if (core == Core::C28)
        onC28LoaderFinished();
    else
        onARMLoaderFinished();
}

void Kelvane::runEnded(const ProgrammingRun::Report& report)
{
    using Failure = ProgrammingRun::Failure;
    // Handles the ends that come before any core is started. NotChosen gets a log entry but no
    // error box.
    switch (report.failure) {
    case Failure::LoaderSwitch:
        showRunFailure(report.failure);
        setStage(SelectDevice);
        break;
    case Failure::NoFirmware:
        showRunFailure(report.failure);
        // No core is started at an address no chosen image gives.
        logStream() << ProgrammingRun::loaderNotice(true, true) << "\n";
        setStage(SelectDevice);
        break;
    case Failure::NotChosen:
        logStream() << ProgrammingRun::loaderNotice(true, true) << "\n";
        setStage(SelectDevice);
        break;
    default:
        // The cores' results came with their ends; a stop was asked for.
        break;
    }
}

void Kelvane::onC28LoaderFinished()
{
    // The abandoned run is checked first, so that after a confirmed close no result or error box
    // is shown.
    if (!run || endAbandonedRun(1))
        return;
    if (coreError != 0) {
        setResult(ui.programResult1, false);
        showRunFailure(ProgrammingRun::Failure::Core1, coreError);
        setStage(SelectDevice);
    } else {
        // Success changes only the label; the next stage comes from setProgress when the bar
        // reaches 100.
        setResult(ui.programResult1, true);
    }
}

void Kelvane::onARMLoaderFinished()
{
    if (!run || endAbandonedRun(2))
        return;
    if (coreError != 0) {
        setResult(ui.programResult2, false);
        showRunFailure(ProgrammingRun::Failure::Core2, coreError);
        setStage(SelectDevice);
    }
}

void Kelvane::setResult(QLabel* label, bool success)
{
    label->setStyleSheet(QString::fromLatin1(success ? successStyle : failureStyle));
    label->setText(success ? tr("Success.") : tr("Error."));
}
