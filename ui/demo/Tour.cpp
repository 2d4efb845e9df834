/*
 * Drives the window from a timer: each tick first answers an open dialog, then asks the current
 * step whether it is done. A step returns false until the window reaches the state it waits for,
 * then acts on it, usually with a screenshot and the click that leads on, and returns true so that
 * the next step takes over. The firmware dialog fills chosen, which the flash check reads later.
 * The tour ends once, with exit code 0 for matching flash, 1 for a mismatch, 2 for a message box,
 * 3 for a timeout and 4 for a missing package.
 */
#include "ui/demo/Tour.h"

#include "ui/Kelvane.h"
#include "ui/QFirmwareDialog.h"
#include "ui/demo/FlashCheck.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <cstdio>

namespace {

constexpr int pollIntervalMs = 100;
// Long enough for the finder's ports to open and the window to settle on screen.
constexpr int settleMs = 700;

// The name must match an object name set in the window or dialog, since callers use the result
// without a null test.
template <typename T>
T* child(QWidget* parent, const char* name)
{
    return parent->findChild<T*>(QString::fromLatin1(name));
}

void click(QWidget* widget)
{
    QTest::mouseClick(widget, Qt::LeftButton);
}

}  // namespace

Tour::Tour(Kelvane* driven, TourSettings settings)
    : window(driven)
    , settings(std::move(settings))
{
    timer.setInterval(pollIntervalMs);
    connect(&timer, &QTimer::timeout, this, &Tour::poll);

    auto stageIs = [this](ProgStage s) { return window->currentStage() == s; };
    auto bar = [this](const char* name) { return child<QProgressBar>(this->window, name)->value(); };
    auto table = [this] { return child<QTableWidget>(this->window, "deviceTable"); };
    auto waited = [this](int ms) { return stepClock.elapsed() >= ms; };

    // [=] copies the helper lambdas into each step, so they outlast this constructor; members are
    // still reached through this.
    steps = {
        {"window open", [=] {
             if (!waited(settleMs))
                 return false;
             shot(window, "window");
             click(child<QPushButton>(window, "bFindDevices"));
             return true;
         }},
        {"devices found", [=] {
             // this->settings is needed because plain settings names the constructor's parameter,
             // already moved from. The wait counts from the previous step's end, the click on the
             // search button.
             if (table()->findItems(this->settings.deviceIp, Qt::MatchExactly).isEmpty() || !waited(1500))
                 return false;
             shot(window, "devices-found");
             QTableWidget* devices = table();
             const int row = devices->findItems(this->settings.deviceIp, Qt::MatchExactly).first()->row();
             // visualRect answers in viewport coordinates, so the click has to go to the viewport
             // and not to the table itself.
             const QRect cell = devices->visualRect(devices->model()->index(row, 1));
             QTest::mouseClick(devices->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
             return true;
         }},
        {"device picked", [=] {
             if (!stageIs(DeviceSelected))
                 return false;
             shot(window, "device-picked");
             click(child<QPushButton>(window, "bStartProgramming"));
             return true;
         }},
        {"start bar", [=] {
             if (!stageIs(StartProgramming) || bar("pbStartProgress") < 50)
                 return false;
             shot(window, "start-bar");
             return true;
         }},
        // The firmware dialog is answered in handleModal.
        {"ready for Core 1", [=] {
             // A run may go straight to Core 2; this step then passes without a click.
             if (!stageIs(ReadyCore1) && !stageIs(ReadyCore2))
                 return false;
             if (stageIs(ReadyCore1)) {
                 shot(window, "ready-core1");
                 click(child<QPushButton>(window, "bProgramC28"));
             }
             return true;
         }},
        {"programming Core 1", [=] {
             if (stageIs(ProgrammingCore1) && bar("pbC28Progress") >= 40) {
                 shot(window, "programming-core1");
                 return true;
             }
             // When programming is over before a poll sees the bar at 40, the later stage ends the
             // step without a screenshot.
             return stageIs(ReadyCore2) || stageIs(Finished);
         }},
        {"ready for Core 2", [=] {
             if (!stageIs(ReadyCore2) && !stageIs(Finished))
                 return false;
             if (stageIs(ReadyCore2)) {
                 shot(window, "ready-core2");
                 click(child<QPushButton>(window, "bProgramARM"));
             }
             return true;
         }},
        {"programming Core 2", [=] {
             if (stageIs(ProgrammingCore2) && bar("pbARMProgress") >= 40) {
                 shot(window, "programming-core2");
                 return true;
             }
             return stageIs(Finished);
         }},
        {"finished", [=] {
             // Let the last result slot run before looking at the flash.
             if (!stageIs(Finished) || !waited(1000))
                 return false;
             shot(window, "finished");
             const QString mismatch = checkFlash();
             if (!mismatch.isEmpty()) {
                 finish(1, "the controller's flash does not hold the firmware: " + mismatch);
                 // False keeps poll from printing this step as done after the failure.
                 return false;
             }
             click(child<QPushButton>(window, "bFinish"));
             return true;
         }},
        {"back to device selection", [=] {
             if (!stageIs(SelectDevice))
                 return false;
             shot(window, "back-to-selection");
             finish(0, "the controller's flash holds the chosen firmware");
             return true;
         }},
    };
}

void Tour::start()
{
    // Saving a picture does not create its folder, so it is made before the first shot.
    QDir().mkpath(settings.shotDir);
    stepClock.start();
    timer.start();
}

void Tour::poll()
{
    if (ended)
        return;
    // Dialogs come before steps, so no step clicks the window beneath one. The step clock runs on
    // meanwhile, so time spent in a dialog counts towards the timeout.
    if (handleModal())
        return;
    if (current >= steps.size())
        return;
    if (steps[current].done()) {
        std::printf("tour: %s\n", qPrintable(steps[current].name));
        std::fflush(stdout);
        ++current;
        stepClock.restart();
    } else if (!ended && stepClock.elapsed() > settings.stepTimeoutMs) {
        shot(window, "timeout");
        finish(3, "timed out waiting for: " + steps[current].name);
    }
}

// True means the tick was spent on a dialog. A dialog of another kind gives false, so the step is
// still polled and its timeout still applies.
bool Tour::handleModal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return false;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        shot(box, "error-box");
        // The text is read before the click, which closes the box.
        const QString text = box->text();
        click(box->buttons().first());
        finish(2, "the window reported: " + text);
        return true;
    }
    if (auto* dialog = qobject_cast<QFirmwareDialog*>(modal)) {
        auto* list = child<QListWidget>(dialog, "infoWidget");
        // The item text must equal the package description in full; of several equal ones the
        // first is taken.
        const QList<QListWidgetItem*> wanted = list->findItems(settings.package, Qt::MatchExactly);
        if (wanted.isEmpty()) {
            shot(dialog, "firmware-dialog");
            click(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel));
            finish(4, "no package \"" + settings.package + "\" offered");
            return true;
        }
        list->setCurrentItem(wanted.first());
        shot(dialog, "firmware-dialog");
        // Noted before OK closes the dialog; checkFlash later compares the flash with these
        // images.
        chosen = dialog->selectedFirmware();
        std::printf("tour: package chosen: %s\n", qPrintable(chosen.info));
        click(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok));
        return true;
    }
    return false;
}

void Tour::shot(QWidget* widget, const QString& name)
{
    // The counter rises before use, so the third shot becomes "03-device-picked.png" and the files
    // sort in tour order.
    const QString file = QDir(settings.shotDir).filePath(QString("%1-%2.png").arg(++shotNumber, 2, 10, QChar('0')).arg(name));
    widget->grab().save(file);
}

QString Tour::checkFlash() const
{
    QStringList problems;
    // A core without an image in the package is not checked. Having neither image counts as a
    // problem, so an empty result means that at least one core was compared.
    if (chosen.c28Image) {
        const QString c28 = compareFlashWithImage(settings.stateDir + "/c28-flash.bin", *chosen.c28Image);
        if (!c28.isEmpty())
            problems << "Core 1: " + c28;
    }
    if (chosen.armImage) {
        const QString m3 = compareFlashWithImage(settings.stateDir + "/m3-flash.bin", *chosen.armImage);
        if (!m3.isEmpty())
            problems << "Core 2: " + m3;
    }
    if (!chosen.c28Image && !chosen.armImage)
        problems << "no package was chosen";
    return problems.join("; ");
}

void Tour::finish(int code, const QString& why)
{
    // The first verdict stands; later calls change neither the output nor the exit code.
    if (ended)
        return;
    ended = true;
    timer.stop();
    std::printf("tour: %s (exit %d)\n", qPrintable(why), code);
    std::fflush(stdout);
    QCoreApplication::exit(code);
}
