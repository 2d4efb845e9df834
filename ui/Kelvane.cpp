/*
 * Drives the main window as a sequence of stages, from choosing a device through programming two
 * cores to the finish. setStage is the central step: it runs the entry action of the new stage,
 * then records the stage and enables the controls that belong to it. A device comes either from
 * the table filled by the finder or from a typed address, and both ways lead to DeviceSelected.
 * Closing during programming only asks the run to stop; endAbandonedRun completes the exit once
 * the run has ended.
 */
#include "ui/Kelvane.h"

#include "discovery/ExtendedBroadcast.h"
#include "loader/LoaderClient.h"
#include "log/LogStream.h"
#include "log/PrintableText.h"
#include "platform/Platform.h"
#include "loader/ExchangePolicy.h"
#include "programming/Progress.h"
#include "programming/ProgrammingRun.h"
#include "ui/IpAddressText.h"
#ifdef KELVANE_HISTORY
#include "ui/WindowHistory.h"
#endif
#include "ui/WindowHooks.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QScrollBar>

namespace {

// The application's exit code after the operator closed the window in the middle of a run.
constexpr int abandonedRunExitCode = 1;

}  // namespace

// The widgets must exist before setStage touches them. The log and progress hooks are plain
// functions outside the object, so the destructor has to take them out again.
Kelvane::Kelvane(int options, QWidget* parent)
    : QDialog(parent)
    , finder(this)
    , timer(this)
{
    ui.setupUi(this);
    this->options = options;
    portOpened = false;
    timer.setSingleShot(true);

    QHeaderView* header = ui.deviceTable->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);

    setStage(SelectDevice);

    connect(&finder, SIGNAL(deviceFound(QString, QString, QString)), this,
            SLOT(onDeviceFound(QString, QString, QString)));
    connect(&timer, SIGNAL(timeout()), this, SLOT(onTimer()));
    ui.logView->addAction(ui.actionClear);
    connect(ui.actionClear, SIGNAL(triggered()), this, SLOT(clearLog()));

    loaderReceiveTimeoutMs = ExchangePolicy::runAnswerTimeoutMs;
    mainWindow = this;
    setLogTextHook(postLogText);
    setProgressHook(postWindowProgress);

    // A zero timeout fires once the event loop is running. onTimer relies on that:
    // QCoreApplication::exit has no effect before the loop has started.
    timer.start(0);
}

Kelvane::~Kelvane()
{
    // The hooks come out before the run is reset, so whatever the run reports while stopping is no
    // longer sent to a window being destroyed.
    mainWindow = nullptr;
    setLogTextHook(nullptr);
    setProgressHook(nullptr);
    // A run still going stops at its next safe point before the window is gone.
    run.reset();
}

// The entry action runs while stage still holds the old value. If an entry step returns false, the
// function leaves at once, and both the stage and the enabled controls stay as they were.
void Kelvane::setStage(ProgStage newStage)
{
    switch (newStage) {
    case SelectDevice:
        enterSelectDevice();
        break;
    case StartProgramming:
        if (!enterStartProgramming())
            return;
        break;
    case ProgrammingCore1:
        if (!enterProgrammingCore(Core::C28))
            return;
        break;
    case ProgrammingCore2:
        if (!enterProgrammingCore(Core::M3))
            return;
        break;
    case Finished:
        enterFinished();
        break;
    case DeviceSelected:
    case ReadyCore1:
    case ReadyCore2:
        break;
    }
    stage = newStage;
    applyEnabledState(newStage);
}

void Kelvane::applyEnabledState(ProgStage s)
{
    // Depends on the order of the enum: stages up to DeviceSelected allow choosing a device. In
    // DeviceSelected the start button is enabled as well, so the choice can still be changed
    // before starting.
    const bool selecting = s <= DeviceSelected;
    ui.bFindDevices->setEnabled(selecting);
    ui.deviceTable->setEnabled(selecting);
    ui.ipEdit->setEnabled(selecting);
    ui.bSetIP->setEnabled(selecting);
    ui.bStartProgramming->setEnabled(s == DeviceSelected);
    ui.pbStartProgress->setEnabled(s == StartProgramming);
    ui.bProgramC28->setEnabled(s == ReadyCore1);
    ui.pbC28Progress->setEnabled(s == ProgrammingCore1);
    ui.bProgramARM->setEnabled(s == ReadyCore2);
    ui.pbARMProgress->setEnabled(s == ProgrammingCore2);
    ui.bFinish->setEnabled(s == Finished);
}

// Removes the colours and texts of an earlier result and drops the earlier run, so the next device
// starts afresh.
void Kelvane::enterSelectDevice()
{
    ui.programResult1->setStyleSheet(QString());
    ui.programResult1->setText(tr("<Result>"));
    ui.programResult2->setStyleSheet(QString());
    ui.programResult2->setText(tr("<Result>"));
    ui.selectedDevice->setText(tr("<Select a device from the list>"));
    run.reset();
}

void Kelvane::updateLog(QString msg)
{
    // Appending keeps the cost of a piece independent of the log's length, and the view
    // stays where the operator scrolled to unless it was already following the end.
    QScrollBar* scrollBar = ui.logView->verticalScrollBar();
    // Has to be read before the insertion, which can raise the maximum. A view at 100 of 100
    // follows to, say, 120 of 120, while one at 40 stays at 40.
    const bool following = scrollBar->value() >= scrollBar->maximum();
    // A cursor of its own on the document leaves the operator's cursor and selection in the view
    // untouched.
    QTextCursor cursor(ui.logView->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(msg);
    if (following)
        scrollBar->setValue(scrollBar->maximum());
}

void Kelvane::clearLog()
{
    ui.logView->clear();
}

void Kelvane::onTimer()
{
    if (!portOpened) {
        // Set before the attempt, so a later timeout does not open the port again, even after a
        // failure.
        portOpened = true;
        if (!finder.init()) {
            showError(tr("Cannot initialize the communication port"));
            QCoreApplication::exit(-1);
        }
    }
}

void Kelvane::onDeviceFound(QString serialNum, QString name, QString ip)
{
    const int row = ui.deviceTable->rowCount();
    ui.deviceTable->insertRow(row);
    ui.deviceTable->setItem(row, 0, new QTableWidgetItem(serialNum));
    // The name goes through printableText before it is shown; the cell text is later also what
    // becomes deviceName.
    ui.deviceTable->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(printableText(name.toStdString()))));
    ui.deviceTable->setItem(row, 2, new QTableWidgetItem(ip));
#ifdef KELVANE_HISTORY
    const QString known = lastKnownPackage(ip);
    for (int column = 0; column < 3; ++column)
        ui.deviceTable->item(row, column)->setToolTip(known);
#endif
}

void Kelvane::on_bFindDevices_clicked(bool)
{
    ui.deviceTable->clearContents();
    ui.deviceTable->setRowCount(0);
    finder.start("");
}

void Kelvane::on_deviceTable_cellClicked(int row, int /*column*/)
{
    auto cellText = [this, row](int column) {
        // A cell without an item yields an empty string instead of a null dereference.
        const QTableWidgetItem* item = ui.deviceTable->item(row, column);
        return item ? item->text() : QString();
    };
    // Name first, then serial number: a row with serial 42 and name Pump shows as "Pump:42".
    ui.selectedDevice->setText(cellText(1) + ":" + cellText(0));
    deviceIp = cellText(2);
    deviceSerial = cellText(0);
    deviceName = cellText(1);
    ui.ipEdit->setText(deviceIp);
    setStage(DeviceSelected);
}

void Kelvane::on_ipEdit_textChanged(QString text)
{
    // Editing alone selects nothing; it only decides whether the address can be taken over. The
    // stage test keeps a text change from enabling the button once programming has started.
    ui.bSetIP->setEnabled(stage <= DeviceSelected && isIpAddressText(text));
}

void Kelvane::on_bSetIP_clicked(bool)
{
    deviceIp = ui.ipEdit->text();
    // Only the address is known here, so the serial number and name of a previously clicked row
    // must not remain.
    deviceSerial.clear();
    deviceName.clear();
    ui.selectedDevice->setText("IP : " + deviceIp);
    setStage(DeviceSelected);
}

void Kelvane::on_bExtBroadcast_clicked(bool)
{
    if (platform::hasRawSocketRights()) {
        enableExtendedBroadcast();
        // The button stays disabled because this window offers no way to switch the mode off
        // again.
        ui.bExtBroadcast->setEnabled(false);
        ui.bExtBroadcast->setText("Extended broadcast mode");
    } else {
        QMessageBox::critical(this, QApplication::tr("Error"),
                              QApplication::tr("In this mode, you must run this program as administrator"),
                              QMessageBox::Ok);
    }
}

void Kelvane::showError(const QString& text)
{
    QMessageBox::critical(this, tr("Error"), text, QMessageBox::Ok);
}

void Kelvane::keyPressEvent(QKeyEvent* event)
{
    // QDialog answers Escape with reject(), which would dismiss the window without the question
    // asked in closeEvent. The key is therefore swallowed while a run is busy and keeps its usual
    // meaning otherwise.
    if (event->key() == Qt::Key_Escape && run && run->busy()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Kelvane::closeEvent(QCloseEvent* event)
{
    // Once a stop has been requested, further attempts to close are ignored without asking again.
    if (coreBeingProgrammed() && (abandoning || !confirmAbandonRun())) {
        event->ignore();
        return;
    }
    // The run may have ended while the question was open.
    if (coreBeingProgrammed()) {
        // Set before stop() so that endAbandonedRun can recognise the ending as requested. The
        // window stays open until then.
        abandoning = true;
        logStream() << ">>> Stopping the programming run: the operator closed the window\n";
        run->stop();
        event->ignore();
        return;
    }
    // The loader switch and the firmware choice take no input until they end.
    if (stage == StartProgramming && run && run->busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool Kelvane::coreBeingProgrammed() const
{
    // The stage alone is not enough, since the run may have ended or been dropped while the stage
    // still names a core.
    return (stage == ProgrammingCore1 || stage == ProgrammingCore2) && run && run->busy();
}

bool Kelvane::confirmAbandonRun()
{
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Programming in progress"),
        tr("A core is being programmed. Stop programming and close the window?\n"
           "The device will not start until it is programmed again."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// Returns true when the abandoned run has been dealt with and the application is exiting; false
// tells the caller to continue as after a normal ending.
bool Kelvane::endAbandonedRun(int core)
{
    if (!abandoning)
        return false;
    abandoning = false;
    if (coreError == 0) {
        logStream() << ">>> Programming of Core " << core << " completed before it could be stopped\n";
        // The core finished in spite of the stop request. Closing is postponed to the event loop
        // so that the caller can first finish its own handling; abandoning is already cleared, so
        // closeEvent judges the close anew.
        QTimer::singleShot(0, this, &QWidget::close);
        return false;
    }
    setResult(core == 1 ? ui.programResult1 : ui.programResult2, false);
    logStream() << ">>> Programming of Core " << core
                << " abandoned by the operator: the core stays in its loader and cannot start until it is "
                   "programmed again\n";
    // Leaves the event loop with code 1, so whoever started the program can tell an abandoned run
    // from a normal end.
    QCoreApplication::exit(abandonedRunExitCode);
    return true;
}
