// Whole programming runs through the window's widgets against simulated controllers on
// loopback addresses: the stages, the enabled state of every control, the firmware dialog,
// every error box and the stage it returns to, and the flash the controller ends up with.

#include "tests/ui/GuiHelpers.h"
#include "harness/TestAddress.h"

#include "images/FirmwareCatalogue.h"
#include "images/HexParser.h"
#include "images/PackageTrust.h"
#include "history/HistoryLocation.h"
#include "history/SqliteHistoryStore.h"
#include "ui/demo/FlashCheck.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextEdit>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

// These texts double as choices: startAndChoose hands one to the dialog handler, which looks for a
// list row with exactly that text. One differing character means no match, and the handler then
// clicks Cancel instead of OK. The history record's packageInfo is compared with them as well.
const char bothCores[] = "Kelvane 2.0, Core 1 and Core 2";
const char core1Only[] = "Kelvane 2.0, Core 1 only";
const char core2Only[] = "Kelvane 2.0, Core 2 only";

// Each run gets an address of its own, so no simulator meets the leftovers of another.
QString nextAddress()
{
    // The counter lives as long as the process, so the rows of a data-driven test get different
    // names too: "ui.run.0", then "ui.run.1" and so on.
    static int run = 0;
    return QString::fromStdString(testAddress("ui.run." + std::to_string(run++)));
}

// The controls whose enabled state the stage decides, and when each is enabled.
QString enabledStateMismatch(Kelvane* window, ProgStage s)
{
    // The <= conditions rest on the numeric order of ProgStage, with the two selection stages
    // before all the others; a stage inserted among them changes what is expected here. For
    // ReadyCore1, for example, the table leaves bProgramC28 as the one enabled control.
    const struct {
        const char* name;
        bool enabled;
    } expected[] = {
        {"bFindDevices", s <= DeviceSelected},   {"deviceTable", s <= DeviceSelected},
        {"ipEdit", s <= DeviceSelected},         {"bSetIP", s <= DeviceSelected},
        {"bStartProgramming", s == DeviceSelected}, {"pbStartProgress", s == StartProgramming},
        {"bProgramC28", s == ReadyCore1},        {"pbC28Progress", s == ProgrammingCore1},
        {"bProgramARM", s == ReadyCore2},        {"pbARMProgress", s == ProgrammingCore2},
        {"bFinish", s == Finished},
    };
    // Mismatches are collected rather than stopping at the first, so one failed comparison names
    // all the wrong controls. An empty result means that everything agrees, which is why callers
    // compare with QString().
    QStringList wrong;
    for (const auto& control : expected) {
        QWidget* widget = window->findChild<QWidget*>(control.name);
        // A control that is not found counts as wrong, so a renamed widget shows up here instead
        // of dropping out of the check.
        if (!widget || widget->isEnabled() != control.enabled)
            wrong << QString("%1 in stage %2").arg(control.name).arg(int(s));
    }
    // The stage is compared as well, so a window in the wrong stage can be told from one that
    // enables the wrong controls in the right stage.
    if (window->currentStage() != s)
        wrong << QString("stage %1 instead of %2").arg(int(window->currentStage())).arg(int(s));
    return wrong.join(", ");
}

// Returns null when the file cannot be opened or does not parse, so callers check the pointer
// before they dereference it.
std::shared_ptr<MemoryData> readHex(const QString& path)
{
    auto image = std::make_shared<MemoryData>();
    HexParser parser;
    // The parser delivers its data to its receivers while it parses; the image has to be
    // registered before parse() or it would stay empty.
    parser.addReceiver(image);
    std::ifstream in(path.toStdString());
    if (!in || !parser.parse(in))
        return nullptr;
    return image;
}

}  // namespace

// Each test follows the same path: startSimulator, openWindow, setIp, then startAndChoose, which
// clicks "Start programming". From there the test waits on the window's stage; those waits run the
// event loop, in which the watcher's timer finds the modal windows and answers them. The window,
// the watcher and the simulator are members so that cleanup() can take them down in order, even
// when a check has left the test early.
class RunTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before the first test, cleanupTestCase once after the last,
    // and cleanup after each test function and each data row.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void wholeRunBothCores();
    void everyButtonTheMomentItIsEnabled();
    void packageWithCore1Only();
    void packageWithCore2OnlyFromLooseFiles();
    void cancelledDialogReturnsToDeviceSelection();
    void trustedKeysOfferOnlySignedPackages();
    // A slot named after a test with _data appended fills that test's table; the test then runs
    // once for each row and reads its values with QFETCH.
    void errorBoxes_data();
    void errorBoxes();
    void escapeDuringARunDoesNothing();
    void closingDuringARunAsksAndStopsIt_data();
    void closingDuringARunAsksAndStopsIt();
    void unreadableCatalogueEndsTheApplication();
    void damagedCatalogueEndsTheApplication_data();
    void damagedCatalogueEndsTheApplication();
    void takenDiscoveryPortEndsTheApplication();

private:
    // Also installs the handler that reports on the firmware dialog and answers it, so it has to
    // come before startAndChoose, which wraps that handler.
    void openWindow(int options);
    // The simulator of the test at its address; its errors on our standard error unless told.
    bool startSimulator(const QString& address, const QStringList& args = {}, bool forwardErrors = true);
    // "Set this IP" and "Start programming" in the open window, then the application's loop until
    // it ends (the working directory, which the caller may have changed, is set back): its exit code.
    int startProgrammingUntilTheApplicationEnds();
    void setIp(const QString& ip);
    void startAndChoose(const QString& package, bool accept = true);
    QString statusOf(const char* label) const;
    QString styleOf(const char* label) const;
    QPushButton* button(const char* name) const { return findWidget<QPushButton>(window.get(), name); }

    // Holds the generated firmware, the history database and the trust files. It is the working
    // directory for most tests, so relative paths such as "firmware/kelvane-2.0.zip" resolve
    // inside it.
    QTemporaryDir work;
    QString originalDir;
    std::unique_ptr<Kelvane> window;
    std::unique_ptr<ModalWatcher> watcher;
    // Null in tests that start no simulator, so shared code checks it before use.
    std::unique_ptr<Simulator> sim;
    // Also serves as the sign that the dialog has appeared: tests wait for it to become non-empty.
    QString dialogReport;    // what the firmware dialog showed, checked by the tests
    // The result of enabledStateMismatch taken while the dialog was open; empty when all was as
    // expected, but also when no dialog came up.
    QString stateWhileDialogOpen;
    // Optional hook, run after the dialog has been reported on and before it is answered.
    std::function<void()> atDialog;
};

void RunTest::initTestCase()
{
    QVERIFY(work.isValid());
    // execute() waits for the generator to end. It returns a negative number when the program
    // cannot start or crashes, so the comparison with 0 catches those cases as well as an ordinary
    // failure.
    QCOMPARE(QProcess::execute(QCoreApplication::applicationDirPath() + "/kelvane-fwgen",
                               {"--out", work.path(), "--layout", "both", "--size", "small"}),
             0);
    // Has to be read before the next line changes the directory, or cleanupTestCase would have
    // nothing to go back to.
    originalDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The runs go on record in the test's folder, not the computer's history.
    HistoryLocation::setNamed((work.path() + "/history.sqlite").toStdString());
    // Whatever in this process looks up the XDG data directory from here on lands in the test's
    // folder as well.
    qputenv("XDG_DATA_HOME", work.path().toUtf8());
}

// The last run on record for the controller at `address`, once its run has written it.
static std::optional<HistoryRecord> lastRunOn(const QString& address, const std::string& result)
{
    std::optional<HistoryRecord> last;
    // Up to 200 tries with 50 ms between them give the run at least 10 seconds to write its
    // record. When the time is up, the latest record is returned even if its result is another
    // one, so a non-empty return does not by itself prove the result.
    for (int tries = 0; tries < 200; ++tries) {
        // The store is opened anew on each try, so each lookup reads what is in the database by
        // then.
        last = SqliteHistoryStore(HistoryLocation::ofComputer().target).lastRun(address.toStdString());
        if (last && last->result == result)
            break;
        // qWait keeps the event loop running; a plain sleep would hold up the window whose run is
        // being waited for.
        QTest::qWait(50);
    }
    return last;
}

// Leaves the temporary folder before the destructor of work removes it.
void RunTest::cleanupTestCase()
{
    QDir::setCurrent(originalDir);
}

void RunTest::cleanup()
{
    // The watcher goes first: it holds a plain pointer to the window and its timer reads the
    // window's stage through it. The simulator goes last, so the window never outlives the
    // controller it was talking to.
    watcher.reset();
    window.reset();
    sim.reset();
    // A hook left in place would act on the next test's dialog; the one in errorBoxes would send a
    // stop signal to an old process number.
    atDialog = nullptr;
    // Tests wait for this text to become non-empty, so a leftover from the previous test would end
    // their wait at once.
    dialogReport.clear();
    stateWhileDialogOpen.clear();
}

bool RunTest::startSimulator(const QString& address, const QStringList& args, bool forwardErrors)
{
    // Replaces any earlier simulator. Forwarding of its errors is set up before the process
    // starts.
    sim = std::make_unique<Simulator>();
    if (forwardErrors)
        sim->forwardErrors();
    return sim->start(address, args);
}

void RunTest::openWindow(int options)
{
    window = std::make_unique<Kelvane>(options, nullptr);
    watcher = std::make_unique<ModalWatcher>(window.get());
    // Called by the watcher's timer from within the dialog's own event loop. Results are stored as
    // text here and compared later by the test itself, because a failed check inside this lambda
    // would return from the lambda only.
    watcher->onDialog = [this](QDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>("infoWidget");
        auto* nameC28 = dialog->findChild<QLineEdit*>("nameC28");
        auto* nameARM = dialog->findChild<QLineEdit*>("nameARM");
        QStringList rows;
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        // Taken before any row is selected, so it shows the dialog as it opened. With one Core 1
        // package it might read rows=[Kelvane 2.0, Core 1 only] current=0, followed by the two
        // file names. Both names go in with a single arg() call, so a percent sign in the first
        // cannot be taken for a placeholder of the second.
        dialogReport = QString("rows=[%1] current=%2 c28=%3 arm=%4")
                           .arg(rows.join("|"))
                           .arg(list->currentRow())
                           .arg(nameC28->text(), nameARM->text());
        // The dialog belongs to the start stage: while it is open, the start bar is the one listed
        // control that should be enabled.
        stateWhileDialogOpen = enabledStateMismatch(window.get(), StartProgramming);
        if (atDialog)
            atDialog();
        // The wrapper made by startAndChoose sets this property just before it calls this handler.
        // If it is missing, the text is empty.
        QString wanted = dialog->property("kelvaneTestChoice").toString();
        const QList<QListWidgetItem*> matches = list->findItems(wanted, Qt::MatchExactly);
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        // No row with the wanted text means cancel. Tests use this on purpose by asking for an
        // empty choice.
        if (matches.isEmpty()) {
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            return;
        }
        list->setCurrentItem(matches.first());
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    };
    window->show();
    // Simulated clicks and keys need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(enabledStateMismatch(window.get(), SelectDevice), QString());
}

void RunTest::setIp(const QString& ip)
{
    auto* edit = findWidget<QLineEdit>(window.get(), "ipEdit");
    // The address is entered through mouse and key events, so the field handles it as it would an
    // operator's typing. The old text is deleted first, since the field keeps the address of an
    // earlier run.
    QTest::mouseClick(edit, Qt::LeftButton);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    edit->setCursorPosition(0);
    QTest::keyClicks(edit, ip);
    // Shows that the field took each character as typed; otherwise a later failure would look like
    // a controller that does not answer.
    QCOMPARE(edit->text(), ip);
    // A click on a disabled button does nothing, so its state is checked before the click.
    QVERIFY(button("bSetIP")->isEnabled());
    QTest::mouseClick(button("bSetIP"), Qt::LeftButton);
    QCOMPARE(findWidget<QLabel>(window.get(), "selectedDevice")->text(), "IP : " + ip);
    QCOMPARE(enabledStateMismatch(window.get(), DeviceSelected), QString());
}

// "Start programming", then the firmware dialog answered with the package of that description.
void RunTest::startAndChoose(const QString& package, bool accept)
{
    // With accept false the choice is empty, no row matches it and the handler clicks Cancel.
    const QString choice = accept ? package : QString();
    // The current handler is copied into previous before the assignment replaces it, so the new
    // one can call it. Call this once per opened window: with two wrappers, the newer sets its
    // choice first and the older then overwrites it.
    watcher->onDialog = [this, choice, previous = watcher->onDialog](QDialog* dialog) {
        dialog->setProperty("kelvaneTestChoice", choice);
        previous(dialog);
    };
    // The click only begins the run. The dialog opens later, while the test waits for a stage or
    // for dialogReport.
    QTest::mouseClick(button("bStartProgramming"), Qt::LeftButton);
}

QString RunTest::statusOf(const char* label) const
{
    return findWidget<QLabel>(window.get(), label)->text();
}

QString RunTest::styleOf(const char* label) const
{
    return findWidget<QLabel>(window.get(), label)->styleSheet();
}

void RunTest::wholeRunBothCores()
{
    const QString address = nextAddress();
    // The simulator is given the images from old-firmware, other files than those the flash is
    // compared with at the end, so a match there has to come from this run.
    QVERIFY(startSimulator(address, {"--m3-hex", work.path() + "/old-firmware/m3.hex", "--c28-hex",
                               work.path() + "/old-firmware/c28.hex"}));
    openWindow(defaultOptions);
    setIp(address);

    startAndChoose(bothCores);
    // The start bar runs first; the controls follow stage 2 at once.
    QCOMPARE(enabledStateMismatch(window.get(), StartProgramming), QString());
    QTRY_VERIFY_WITH_TIMEOUT(findWidget<QProgressBar>(window.get(), "pbStartProgress")->value() >= 50, 3000);

    // The watcher answers the dialog during this wait, so the time covers the loader start, the
    // dialog and the answer.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ReadyCore1, 15000);
    // An empty text would also result if no dialog had opened; the comparison of dialogReport that
    // follows rules that out.
    QCOMPARE(stateWhileDialogOpen, QString());
    // Three packages fit the simulator, listed in archive name order; the first row is
    // current and its files are shown.
    QCOMPARE(dialogReport, QString("rows=[%1|%2|%3] current=0 c28=kelvane-2.0-core1-c28.hex arm=")
                               .arg(core1Only, core2Only, bothCores));
    QCOMPARE(enabledStateMismatch(window.get(), ReadyCore1), QString());

    QTest::mouseClick(button("bProgramC28"), Qt::LeftButton);
    // Compared without waiting: the click handler has to change the stage before it returns, so
    // the button cannot be clicked twice.
    QCOMPARE(enabledStateMismatch(window.get(), ProgrammingCore1), QString());
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ReadyCore2, 60000);
    // The stage and the result label need not change in the same step, so the label gets a short
    // wait of its own.
    QTRY_COMPARE(statusOf("programResult1"), QString("Success."));
    QCOMPARE(styleOf("programResult1"), QString("background-color: green; color: white"));
    QCOMPARE(enabledStateMismatch(window.get(), ReadyCore2), QString());

    QTest::mouseClick(button("bProgramARM"), Qt::LeftButton);
    QCOMPARE(enabledStateMismatch(window.get(), ProgrammingCore2), QString());
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), Finished, 60000);
    QCOMPARE(statusOf("programResult2"), QString("Success."));
    QCOMPARE(styleOf("programResult2"), QString("background-color: green; color: white"));
    QCOMPARE(enabledStateMismatch(window.get(), Finished), QString());

    // The watcher records message boxes only, so an empty list means no error or question came up;
    // the firmware dialog does not appear in it.
    QCOMPARE(watcher->texts(), QStringList());
    const QString log = findWidget<QTextEdit>(window.get(), "logView")->toPlainText();
    QVERIFY2(log.contains(">>> Programming\n"), qPrintable(log.right(2000)));
    QVERIFY(log.contains("Starting program at "));

    auto c28 = readHex(work.path() + "/firmware/kelvane-2.0-c28.hex");
    auto m3 = readHex(work.path() + "/firmware/kelvane-2.0-m3.hex");
    QVERIFY(c28 && m3);
    // flashFile(true) is the flash of Core 1 and flashFile(false) that of Core 2. An empty
    // comparison result means that the flash agrees with the image.
    QCOMPARE(compareFlashWithImage(sim->flashFile(true), *c28), QString());
    QCOMPARE(compareFlashWithImage(sim->flashFile(false), *m3), QString());

    // The run on record, and the controller's last known package as its row's tool tip.
    const std::optional<HistoryRecord> record = lastRunOn(address, "success");
    QVERIFY(record);
    QCOMPARE(record->mode, RunMode::Program);
    QCOMPARE(record->exitCode, 0);
    QCOMPARE(QString::fromStdString(record->packageInfo), bothCores);
    QCOMPARE(record->signer, std::string("unsigned"));
    QCOMPARE(record->core1.file, std::string("kelvane-2.0-c28.hex"));
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    QCOMPARE(record->core1.sha256.size(), size_t(64));
    for (const CoreRecord* core : {&record->core1, &record->core2}) {
        QCOMPARE(core->result, CoreResult::Written);
        QVERIFY(core->started);
        QVERIFY(core->deviceId && core->moduleId);
        // The count is tested for presence before it is dereferenced, and it has to be above zero:
        // a core marked as written with no sectors would be a contradiction.
        QVERIFY(core->sectorsWritten && *core->sectorsWritten > 0);
    }
    // Equal times are accepted, since the clock counts whole milliseconds.
    QVERIFY(record->startMs <= record->endMs);
    // Calls the slot by name, as if a controller with this address had answered the search, so no
    // real discovery is needed. invokeMethod returns false when no slot fits the name and argument
    // types. On the same thread the call is direct, so the row exists when it returns.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "onDeviceFound", Q_ARG(QString, "SN-1"), Q_ARG(QString, "West"),
                                      Q_ARG(QString, address)));
    auto* table = findWidget<QTableWidget>(window.get(), "deviceTable");
    // Pins the number of columns that the loop below goes through; a fourth column would otherwise
    // go unchecked.
    QCOMPARE(table->columnCount(), 3);
    for (int column = 0; column < 3; ++column)
        QVERIFY2(table->item(0, column)->toolTip().startsWith(QString("Last known package: ") + bothCores + " (success, "),
                 qPrintable(table->item(0, column)->toolTip()));

    // "Finish" has to bring back the state of a fresh window: both results, their colours and the
    // selected device are reset.
    QTest::mouseClick(button("bFinish"), Qt::LeftButton);
    QCOMPARE(enabledStateMismatch(window.get(), SelectDevice), QString());
    QCOMPARE(statusOf("programResult1"), QString("<Result>"));
    QCOMPARE(statusOf("programResult2"), QString("<Result>"));
    QCOMPARE(styleOf("programResult2"), QString());
    QCOMPARE(statusOf("selectedDevice"), QString("<Select a device from the list>"));
    // The field keeps the address for the next run.
    QCOMPARE(findWidget<QLineEdit>(window.get(), "ipEdit")->text(), address);
}

// An operator who clicks each button the moment it is enabled, "Finish" included: the next
// step never starts on a core whose result is still on its way, and the window ends the run
// cleanly (nothing freed that a late result still needs).
void RunTest::everyButtonTheMomentItIsEnabled()
{
    const QString address = nextAddress();
    QVERIFY(startSimulator(address));
    openWindow(defaultOptions);
    setIp(address);
    QStringList clicked;
    QTimer eager;
    // A timer with interval 0 fires whenever the event loop has nothing else to do, which is as
    // early as a click can follow the enabling of a button.
    eager.setInterval(0);
    connect(&eager, &QTimer::timeout, this, [&] {
        for (const char* name : {"bProgramC28", "bProgramARM", "bFinish"}) {
            if (button(name)->isEnabled()) {
                clicked << name;
                QTest::mouseClick(button(name), Qt::LeftButton);
                // One click per tick: the event loop runs between two clicks, so the window can
                // react to the first before the buttons are looked at again.
                return;
            }
        }
    });
    eager.start();
    startAndChoose(bothCores);
    // The limit covers both cores, twice the 60 seconds that other tests allow for one.
    QTRY_VERIFY_WITH_TIMEOUT(clicked.contains("bFinish"), 120000);
    eager.stop();
    // The exact list shows both the order and that no button was enabled, and so clicked, a second
    // time.
    QCOMPARE(clicked, (QStringList{"bProgramC28", "bProgramARM", "bFinish"}));
    QCOMPARE(enabledStateMismatch(window.get(), SelectDevice), QString());
    QCOMPARE(watcher->texts(), QStringList());
    // The results of the run just ended never reach the fresh selection.
    QTest::qWait(300);
    QCOMPARE(statusOf("programResult1"), QString("<Result>"));
    QCOMPARE(statusOf("programResult2"), QString("<Result>"));
    auto c28 = readHex(work.path() + "/firmware/kelvane-2.0-c28.hex");
    auto m3 = readHex(work.path() + "/firmware/kelvane-2.0-m3.hex");
    QVERIFY(c28 && m3);
    QCOMPARE(compareFlashWithImage(sim->flashFile(true), *c28), QString());
    QCOMPARE(compareFlashWithImage(sim->flashFile(false), *m3), QString());
    const QString log = findWidget<QTextEdit>(window.get(), "logView")->toPlainText();
    // One start line for each core; fewer would mean that a core was left without its program
    // started, more that a step ran twice.
    QVERIFY2(log.count("Starting program at ") == 2, qPrintable(log.right(2000)));
}

void RunTest::packageWithCore1Only()
{
    const QString address = nextAddress();
    QVERIFY(startSimulator(address));
    openWindow(defaultOptions);
    setIp(address);
    startAndChoose(core1Only);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ReadyCore1, 15000);
    // This package is the first row, so accepting it leaves the dialog's initial selection as it
    // was.
    QVERIFY2(dialogReport.contains("current=0"), qPrintable(dialogReport));
    QTest::mouseClick(button("bProgramC28"), Qt::LeftButton);
    QCOMPARE(enabledStateMismatch(window.get(), ProgrammingCore1), QString());
    // Without a Core 2 image the Core 1 result ends the run; Core 2 reads as a success too.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), Finished, 60000);
    QVERIFY(!button("bProgramARM")->isEnabled());
    QTRY_COMPARE(statusOf("programResult1"), QString("Success."));
    QCOMPARE(statusOf("programResult2"), QString("Success."));
    QCOMPARE(styleOf("programResult2"), QString("background-color: green; color: white"));
    QCOMPARE(watcher->texts(), QStringList());
    auto c28 = readHex(work.path() + "/firmware/kelvane-2.0-core1-c28.hex");
    QVERIFY(c28);
    QCOMPARE(compareFlashWithImage(sim->flashFile(true), *c28), QString());
}

void RunTest::packageWithCore2OnlyFromLooseFiles()
{
    const QString address = nextAddress();
    QVERIFY(startSimulator(address));
    // OptNoZip makes the catalogue come from the loose files in the firmware folder instead of the
    // zip packages.
    openWindow(defaultOptions | OptNoZip);
    setIp(address);
    startAndChoose(core2Only);
    // No Core 1 image: straight to Core 2, "Program the Core 1" never enabled.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ReadyCore2, 15000);
    QCOMPARE(enabledStateMismatch(window.get(), ReadyCore2), QString());
    QTest::mouseClick(button("bProgramARM"), Qt::LeftButton);
    QVERIFY(!button("bProgramC28")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), Finished, 60000);
    // The missing core is shown differently in the two directions: a skipped Core 1 keeps its
    // placeholder, while a missing Core 2 in packageWithCore1Only reads "Success."
    QCOMPARE(statusOf("programResult1"), QString("<Result>"));
    QCOMPARE(statusOf("programResult2"), QString("Success."));
    QCOMPARE(watcher->texts(), QStringList());
    auto m3 = readHex(work.path() + "/firmware/kelvane-2.0-core2-m3.hex");
    QVERIFY(m3);
    QCOMPARE(compareFlashWithImage(sim->flashFile(false), *m3), QString());
}

void RunTest::cancelledDialogReturnsToDeviceSelection()
{
    const QString address = nextAddress();
    QVERIFY(startSimulator(address));
    openWindow(defaultOptions);
    setIp(address);
    startAndChoose(bothCores, false);
    // Waiting for the dialog first gives the connection its 15 seconds; the return to device
    // selection after Cancel then has to come within the shorter default time.
    QTRY_VERIFY_WITH_TIMEOUT(!dialogReport.isEmpty(), 15000);
    QTRY_COMPARE(window->currentStage(), SelectDevice);
    QCOMPARE(enabledStateMismatch(window.get(), SelectDevice), QString());
    // Cancelling is the operator's choice and no error, so no box may appear.
    QCOMPARE(watcher->texts(), QStringList());
}

// With a trusted key only the package it signed is offered; the log view names the signer and
// why each other package was left out.
void RunTest::trustedKeysOfferOnlySignedPackages()
{
    signing::PublicKey publicKey;
    signing::SecretKey secretKey;
    // A new key pair for each run, so no key has to be stored with the tests.
    signing::makeKeyPair(publicKey, secretKey);
    QList<FirmwareInfo> packages;
    signing::Manifest files;
    // Reads the package's file list into files; the signature written below covers that list.
    QVERIFY(readPackageForSigning("firmware/kelvane-2.0.zip", packages, files));
    auto write = [](const QString& name, const std::string& text) {
        QFile out(name);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text.data(), qint64(text.size()));
    };
    // The key as an administrator installs it, in the computer's trust location (here one of the
    // test's own).
    const auto removeTrust = qScopeGuard([] {
        QDir("system-trust").removeRecursively();
        PackageTrust::setSystemLocationForTests({});
        QFile::remove("firmware/kelvane-2.0.zip.sig");
    });
    write("firmware/kelvane-2.0.zip.sig", signing::writeSignatureFile("owner", "kelvane-2.0.zip", files, secretKey));
    QVERIFY(QDir().mkpath("system-trust/trusted-keys"));
    write("system-trust/trusted-keys/owner.pub", signing::writePublicKeyFile("owner", publicKey));
    // Has to be in place before the run below reads its packages; without it, all three would be
    // offered as in wholeRunBothCores.
    PackageTrust::setSystemLocationForTests({"system-trust/trusted-keys", "system-trust/kelvane.conf"});

    const QString address = nextAddress();
    QVERIFY(startSimulator(address));
    openWindow(defaultOptions);
    setIp(address);
    // Only the list of offered packages matters here, so the dialog is cancelled and nothing is
    // programmed.
    startAndChoose(bothCores, false);
    QTRY_VERIFY_WITH_TIMEOUT(!dialogReport.isEmpty(), 15000);
    // The closing bracket right after the one description shows that it is the only row, not just
    // the first.
    QVERIFY2(dialogReport.startsWith(QString("rows=[%1] current=0 ").arg(bothCores)), qPrintable(dialogReport));
    const QString log = findWidget<QTextEdit>(window.get(), "logView")->toPlainText();
    QVERIFY2(log.contains("firmware/kelvane-2.0.zip: signed by owner"), qPrintable(log));
    QVERIFY2(log.contains("firmware/kelvane-2.0-core1.zip: refused: no signature (kelvane-2.0-core1.zip.sig)"),
             qPrintable(log));
    QVERIFY2(log.contains("firmware/kelvane-2.0-core2.zip: refused: no signature (kelvane-2.0-core2.zip.sig)"),
             qPrintable(log));
    QTRY_COMPARE(window->currentStage(), SelectDevice);
    QCOMPARE(watcher->texts(), QStringList());
}

void RunTest::errorBoxes_data()
{
    QTest::addColumn<QStringList>("simArgs");   // empty: no simulator at the address; command 5 erases a sector
    QTest::addColumn<bool>("emptyIp");
    QTest::addColumn<QString>("package");
    QTest::addColumn<bool>("stopDeviceAtDialog");
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("stageWhileOpen");
    QTest::addColumn<QString>("cause");   // the log line the box's text begins, with the run's first cause

    // The window accepts the empty address as a selection; the refusal comes only with "Start
    // programming", so the box opens while the stage is still DeviceSelected.
    QTest::newRow("empty address") << QStringList{} << true << "" << false
                                   << "This address does not name one controller: not an IP address"
                                   << int(DeviceSelected) << "Not one controller: ...: not an IP address";
    QTest::newRow("no device") << QStringList{} << false << "" << false
                               << "Cannot switch the device to programming mode" << int(StartProgramming)
                               << "Cannot switch the device to programming mode: the loader start request to ";
    // The simulator reports identities that no package in the generated catalogue is meant for, so
    // the run ends before a dialog can open.
    QTest::newRow("no package fits") << QStringList{"--m3-id", "9:9", "--c28-id", "9:8"} << false << "" << false
                                     << "Cannot find the firmware for this device" << int(StartProgramming)
                                     << "Cannot find the firmware for this device: none of the ";
    // The controller answers until the dialog is open and is then frozen, so the failure falls
    // between choosing the package and programming. The stage expected with the box is therefore
    // ReadyCore1, not ProgrammingCore1.
    QTest::newRow("device silent at the identity check")
        << QStringList{"--loader-delay-ms", "0"} << false << bothCores << true << "Unable to start programming"
        << int(ReadyCore1)
        << "Unable to start programming: Core 1: the loader did not answer the device information request";
    // The prefix c28: aims the error at Core 1; without it, as in the last row, it hits Core 2.
    // The stage has already moved on to ReadyCore2 when the box opens, although the run then ends.
    QTest::newRow("core 1 fails") << QStringList{"--error-on", "c28:5:4:0"} << false << bothCores << false
                                  << "Error programming the Core 1, error code -1" << int(ReadyCore2)
                                  << "Error programming the Core 1, error code -1: Core 1: the loader answered "
                                     "ERR_INVALID_STATE (";
    // The same error with a package that has no Core 2 image: there is no next core to be ready
    // for, so the box opens in Finished.
    QTest::newRow("core 1 only package fails")
        << QStringList{"--error-on", "c28:5:4:0"} << false << core1Only << false
        << "Error programming the Core 1, error code -1" << int(Finished)
        << "Error programming the Core 1, error code -1: Core 1: the loader answered ERR_INVALID_STATE (";
    QTest::newRow("core 2 fails") << QStringList{"--error-on", "5:4:0"} << false << core2Only << false
                                  << "Error programming the Core 2, error code -1" << int(Finished)
                                  << "Error programming the Core 2, error code -1: Core 2: the loader answered "
                                     "ERR_INVALID_STATE (00204000) to eraseSector 00204000";
}

void RunTest::errorBoxes()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, emptyIp);
    QFETCH(QString, package);
    QFETCH(bool, stopDeviceAtDialog);
    QFETCH(QString, box);
    QFETCH(int, stageWhileOpen);
    QFETCH(QString, cause);

    const QString address = nextAddress();
    // Rows without arguments start no simulator, so nothing answers at the address and sim stays
    // null.
    if (!simArgs.isEmpty()) {
        QVERIFY(startSimulator(address, simArgs));
    }
    openWindow(defaultOptions);
    if (emptyIp) {
        QTest::mouseClick(button("bSetIP"), Qt::LeftButton);
        QCOMPARE(enabledStateMismatch(window.get(), DeviceSelected), QString());
    } else {
        setIp(address);
    }
    if (stopDeviceAtDialog) {
        const qint64 pid = sim->pid();
        // SIGSTOP freezes the process but keeps its socket open, so requests go unanswered instead
        // of being refused. The number is captured by value, since the hook runs after this block
        // has ended.
        atDialog = [pid] { ::kill(pid_t(pid), SIGSTOP); };
    }
    startAndChoose(package);
    // Waits for whichever comes first: a box, or a stage in which the test has to click to get
    // further.
    QTRY_VERIFY_WITH_TIMEOUT(!watcher->boxes.isEmpty() || window->currentStage() == ReadyCore1
                                 || window->currentStage() == ReadyCore2,
                             20000);
    // After this click the stage is no longer ReadyCore1, and it reaches ReadyCore2 only through
    // the event loop, so the second condition serves packages that begin with Core 2.
    if (window->currentStage() == ReadyCore1)
        QTest::mouseClick(button("bProgramC28"), Qt::LeftButton);
    if (window->currentStage() == ReadyCore2)
        QTest::mouseClick(button("bProgramARM"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!watcher->boxes.isEmpty(), 60000);

    // One failure gives one box; a second would mean that it was reported twice.
    QCOMPARE(watcher->boxes.size(), 1);
    const ModalWatcher::Box shown = watcher->boxes.first();
    QCOMPARE(shown.text, box);
    QCOMPARE(shown.title, QString("Error"));
    QCOMPARE(shown.icon, QMessageBox::Critical);
    QCOMPARE(int(shown.stageWhileOpen), stageWhileOpen);
    // Log lines may reach the view after the box has closed, so this check is retried.
    QTRY_VERIFY2(findWidget<QTextEdit>(window.get(), "logView")->toPlainText().contains(cause),
                 qPrintable(findWidget<QTextEdit>(window.get(), "logView")->toPlainText().right(1500)));
    // Every failure ends in device selection with both results reset.
    QTRY_COMPARE(window->currentStage(), SelectDevice);
    // A run that ended before a core (refused or failed) is on record with its cause.
    if (!emptyIp && stageWhileOpen == int(StartProgramming)) {
        // Reached by the "no device" and "no package fits" rows. The recorded cause is compared
        // with the part of the log line after its first colon: from "Cannot find the firmware for
        // this device: none of the " that leaves "none of the ".
        const std::optional<HistoryRecord> record = lastRunOn(address, "failed");
        QVERIFY(record);
        QCOMPARE(record->result, std::string("failed"));
        QCOMPARE(record->exitCode, 1);
        // The first cause, as the log line gives it after the failure's text.
        QVERIFY2(QString::fromStdString(record->cause).startsWith(cause.mid(cause.indexOf(": ") + 2)),
                 record->cause.c_str());
        // These runs ended before a package was chosen, so the record must not name one.
        QVERIFY(!record->hasPackage());
    }
    QCOMPARE(enabledStateMismatch(window.get(), SelectDevice), QString());
    QCOMPARE(statusOf("programResult1"), QString("<Result>"));
    QCOMPARE(statusOf("programResult2"), QString("<Result>"));
    QCOMPARE(styleOf("programResult1"), QString());
    // Wakes a simulator frozen by the hook, because a stopped process leaves an ordinary
    // termination signal pending. For a running one the signal changes nothing.
    if (sim)
        ::kill(pid_t(sim->pid()), SIGCONT);
}

void RunTest::escapeDuringARunDoesNothing()
{
    const QString address = nextAddress();
    QVERIFY(startSimulator(address, {}, false));
    openWindow(defaultOptions);
    setIp(address);
    startAndChoose(core2Only);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ReadyCore2, 15000);
    QTest::mouseClick(button("bProgramARM"), Qt::LeftButton);
    // A value above zero shows that programming is under way, so the key arrives in the middle of
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(findWidget<QProgressBar>(window.get(), "pbARMProgress")->value() > 0, 30000);
    // Escape rejects a QDialog by default; here the window has to stay open and the run has to go
    // on to its normal end.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QVERIFY(window->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), Finished, 60000);
    QVERIFY(window->isVisible());
    QCOMPARE(statusOf("programResult2"), QString("Success."));
    QCOMPARE(watcher->texts(), QStringList());
    auto m3 = readHex(work.path() + "/firmware/kelvane-2.0-core2-m3.hex");
    QVERIFY(m3);
    QCOMPARE(compareFlashWithImage(sim->flashFile(false), *m3), QString());
}

void RunTest::closingDuringARunAsksAndStopsIt_data()
{
    QTest::addColumn<bool>("c28");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("hexFile");
    QTest::addColumn<int>("vectorOffset");   // of the reset vector's first 16 bytes in the flash file
    // Core 1 addresses count 16-bit words while the file counts bytes, hence the factor 2:
    // 0x13BFF0 - 0x100000 is 0x3BFF0, and twice that is byte 0x77FE0. The 16 bytes compared are
    // thus 8 addresses.
    QTest::newRow("core 1") << true << core1Only << "kelvane-2.0-core1-c28.hex" << (0x13BFF0 - 0x100000) * 2;
    // For Core 2 the offset is already in bytes and needs no conversion.
    QTest::newRow("core 2") << false << core2Only << "kelvane-2.0-core2-m3.hex" << 0x4000;
}

// Closing mid-run: the operator is asked; No goes on, Yes stops the run before its next
// piece with the reset vector still erased, logs it and ends the application with a failure.
void RunTest::closingDuringARunAsksAndStopsIt()
{
    QFETCH(bool, c28);
    QFETCH(QString, package);
    QFETCH(QString, hexFile);
    QFETCH(int, vectorOffset);

    const QString address = nextAddress();
    // Slow answers keep the run going long after the close.
    QVERIFY(startSimulator(address, {"--delay-ms", "1"}, false));
    openWindow(defaultOptions);
    setIp(address);
    startAndChoose(package);
    const ProgStage ready = c28 ? ReadyCore1 : ReadyCore2;
    const ProgStage running = c28 ? ProgrammingCore1 : ProgrammingCore2;
    QTRY_COMPARE_WITH_TIMEOUT(window->currentStage(), ready, 15000);
    QTest::mouseClick(button(c28 ? "bProgramC28" : "bProgramARM"), Qt::LeftButton);
    auto* bar = findWidget<QProgressBar>(window.get(), c28 ? "pbC28Progress" : "pbARMProgress");
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, 30000);

    // The answer has to be set before close(): the question runs its own event loop inside that
    // call, and the watcher clicks in it before close() returns.
    watcher->answer = QMessageBox::No;
    window->close();
    QVERIFY(window->isVisible());
    // After No, the stage has to be unchanged, with the run still going.
    QCOMPARE(window->currentStage(), running);
    QCOMPARE(watcher->boxes.size(), 1);
    QCOMPARE(watcher->boxes.first().icon, QMessageBox::Question);
    QCOMPARE(watcher->boxes.first().title, QString("Programming in progress"));
    QCOMPARE(int(watcher->boxes.first().stageWhileOpen), int(running));

    watcher->answer = QMessageBox::Yes;
    // The second close is delayed until exec() is running. An exit requested before the loop has
    // started would have no effect, and exec() would then go on until the guard ends it.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    // Ends the loop should the application never end by itself; gone with this test.
    QTimer guard;
    guard.setSingleShot(true);
    // 99 differs from the expected 1, so a run that never ends by itself fails the comparison
    // below instead of hanging the test.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(60000);
    const int exitCode = QApplication::exec();
    guard.stop();
    QCOMPARE(exitCode, 1);
    // The first question is still in the list, so two boxes mean that the second close asked
    // exactly once.
    QCOMPARE(watcher->boxes.size(), 2);
    QCOMPARE(watcher->boxes.last().title, QString("Programming in progress"));

    auto* logView = findWidget<QTextEdit>(window.get(), "logView");
    // The last lines of the run may still be queued when the loop ends; the retries deliver them
    // before the log is read.
    QTRY_VERIFY(logView->toPlainText().contains("abandoned by the operator"));
    const QString log = logView->toPlainText();
    QVERIFY2(log.contains(">>> Stopping the programming run: the operator closed the window\n"),
             qPrintable(log.right(2000)));
    QVERIFY2(log.contains("Programming stopped on request at "), qPrintable(log.right(2000)));
    // The reset vector is written as its own logged step, so the absence of this line shows that
    // the stop came before it.
    QVERIFY(!log.contains("Writing RESETISR"));
    QVERIFY(!log.contains("Starting program"));
    const std::optional<HistoryRecord> record = lastRunOn(address, "stopped");
    QVERIFY(record);
    QCOMPARE(record->result, std::string("stopped"));
    QCOMPARE(record->exitCode, 1);
    QCOMPARE(QString::fromStdString(record->packageInfo), package);
    // The record of the core that was being written carries the stop, and its program must not
    // count as started.
    QCOMPARE((c28 ? record->core1 : record->core2).result, CoreResult::Stopped);
    QVERIFY(!(c28 ? record->core1 : record->core2).started);

    QFile flash(sim->flashFile(c28));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    const QByteArray bytes = flash.readAll();
    // Makes sure the file reaches past the vector; mid() on a shorter file would return fewer than
    // 16 bytes.
    QVERIFY(bytes.size() > vectorOffset + 16);
    // Erased flash reads as 0xFF, so 16 such bytes show that the vector was not programmed.
    QCOMPARE(bytes.mid(vectorOffset, 16), QByteArray(16, char(0xFF)));
    auto image = readHex(work.path() + "/firmware/" + hexFile);
    QVERIFY(image);
    // The flash has to differ from the full image; if it matched, the run would have finished
    // before the stop.
    QVERIFY(!compareFlashWithImage(sim->flashFile(c28), *image).isEmpty());
}

int RunTest::startProgrammingUntilTheApplicationEnds()
{
    // The clicks are delayed so that they happen inside exec(), where a request to end the
    // application takes effect. The address field is used as the window filled it, since the runs
    // that call this fail before a controller matters.
    QTimer::singleShot(100, this, [this] {
        QTest::mouseClick(button("bSetIP"), Qt::LeftButton);
        QTest::mouseClick(button("bStartProgramming"), Qt::LeftButton);
    });
    const int exitCode = QApplication::exec();
    // Done before the caller's temporary folder is removed, and also so that the next tests find
    // their relative firmware paths again.
    QDir::setCurrent(work.path());
    return exitCode;
}

void RunTest::unreadableCatalogueEndsTheApplication()
{
    QTemporaryDir empty;
    // The folder is empty, so there is no firmware folder to read. openWindow still succeeds,
    // because the error comes only with "Start programming".
    QVERIFY(QDir::setCurrent(empty.path()));
    openWindow(defaultOptions);
    const int exitCode = startProgrammingUntilTheApplicationEnds();
    // This is the value returned by exec(), not the exit status of the test program.
    QCOMPARE(exitCode, -1);
    QCOMPARE(watcher->texts(), QStringList{"Cannot parse firmware files"});
    QCOMPARE(int(watcher->boxes.first().stageWhileOpen), int(DeviceSelected));
}

void RunTest::damagedCatalogueEndsTheApplication_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("logged");
    // The one record is valid: its bytes 01, 00, 00, 00 and 01 add up to 2, and FE brings the sum
    // to 0x100. Only the end record :00000001FF is missing, so the truncation is the sole reason
    // for the refusal.
    QTest::newRow("truncated HEX") << int(defaultOptions | OptNoZip) << "arm.hex" << QByteArray(":0100000001FE\r\n")
                                   << "firmware/arm.hex: Line 2 No end-of-file record: the file is truncated";
    // The same data with its end record present, but with a stray character before it.
    QTest::newRow("text between records") << int(defaultOptions | OptNoZip) << "arm.hex" << QByteArray(":0100000001FE\r\nx:00000001FF\r\n")
                                          << "firmware/arm.hex: Line 2 Unexpected 'x' where a record should start";
    // An empty file name selects the branch of the test that makes a link instead of writing a
    // file.
    QTest::newRow("link out of the folder") << int(defaultOptions | OptNoZip) << "" << QByteArray()
                                            << "firmware/arm.hex: leads outside the firmware folder";
}

// The window reports a refused catalogue like any other that does not parse, and ends.
void RunTest::damagedCatalogueEndsTheApplication()
{
    QFETCH(int, options);
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, logged);
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath("firmware"));
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile out(folder.path() + "/" + name);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    };
    // The smallest catalogue for these rows: one package with a single image, arm.hex, which each
    // row then provides in its own damaged form.
    write("firmware/fw.xml", "<root><p info=\"x\" ARM=\"arm.hex\"/></root>");
    if (file.isEmpty()) {
        // The target is a complete, valid HEX file, so its place outside the folder is the only
        // thing left to refuse.
        write("outside.hex", ":0100000001FE\r\n:00000001FF\r\n");
        // A relative link is resolved from the directory it lies in, so "../outside.hex" leads
        // from firmware up to the file written above.
        QVERIFY(QFile::link("../outside.hex", folder.path() + "/firmware/arm.hex"));
    } else {
        write("firmware/" + file, text);
    }
    QVERIFY(QDir::setCurrent(folder.path()));
    openWindow(options);
    const int exitCode = startProgrammingUntilTheApplicationEnds();
    QCOMPARE(exitCode, -1);
    QVERIFY2(watcher->texts() == QStringList{"Cannot parse firmware files"}, qPrintable(watcher->texts().join("|")));
    auto* logView = findWidget<QTextEdit>(window.get(), "logView");
    // The box says only that parsing failed; the log has to name the file and the exact reason.
    QTRY_VERIFY2(logView->toPlainText().contains(logged), qPrintable(logView->toPlainText().right(500)));
}

void RunTest::takenDiscoveryPortEndsTheApplication()
{
    // This socket holds the port for the whole test, so the window finds it taken.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(blocker >= 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(11101);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // If the port is already in use, the test cannot tell its own blocker from the other program,
    // so it is skipped rather than failed.
    if (::bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(blocker);
        QSKIP("UDP port 11101 is in use by another program");
    }
    // The window is created directly, because openWindow also checks for a usable window in device
    // selection. The watcher has to exist before exec(), or nothing would close the error box and
    // the loop would not end.
    window = std::make_unique<Kelvane>(defaultOptions, nullptr);
    watcher = std::make_unique<ModalWatcher>(window.get());
    window->show();
    // The socket is closed right after the loop and before the comparisons, so a failed one does
    // not leave the port taken.
    const int exitCode = QApplication::exec();
    ::close(blocker);
    QCOMPARE(exitCode, -1);
    QCOMPARE(watcher->texts(), QStringList{"Cannot initialize the communication port"});
}

// Supplies main() with a QApplication. The class with Q_OBJECT is declared in a source file, so
// its generated moc code has to be included below.
QTEST_MAIN(RunTest)
#include "RunTest.moc"
