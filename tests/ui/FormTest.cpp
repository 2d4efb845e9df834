// The window's form, log view, device selection by hand, translation and the firmware dialog.

#include "tests/ui/GuiHelpers.h"

#include "log/LogStream.h"
#include "ui/QFirmwareDialog.h"
#include "ui/WindowHooks.h"

#include <QtCore/QThread>
#include <QtCore/QTranslator>
#include <QtGui/QTextCursor>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextEdit>

#include <memory>

// Qt Test runs the private slots as tests, with init before and cleanup after each one, and again
// for each data row. A slot ending in _data only supplies the rows for its namesake. Every test
// therefore starts with a new window at its first stage and cannot depend on what another test
// did.
class FormTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void widgetTree_data();
    void widgetTree();
    void windowProperties();
    void logViewAppendsPiecesInOrder();
    void logViewFollowsTheEndUnlessScrolledUp();
    void logViewClearAction();
    void logStreamReachesTheViewFromAnyThread();
    void typedAddressEnablesSetThisIp_data();
    void typedAddressEnablesSetThisIp();
    void setThisIpWithEmptyField();
    void addressFieldShowsAWholeAddress();
    void tableRowSelectsDeviceShownAsPlainText();
    void russianTranslation();
    void firmwareDialogRowsAndFields();
    void firmwareDialogEmptyListAndCancel();

private:
    std::unique_ptr<Kelvane> window;
    // Built with a pointer to the window, so it is declared after it and goes first on
    // destruction.
    std::unique_ptr<ModalWatcher> watcher;
};

void FormTest::init()
{
    window = std::make_unique<Kelvane>(defaultOptions, nullptr);
    watcher = std::make_unique<ModalWatcher>(window.get());
    window->show();
    // Simulated clicks and the geometry that tests read need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void FormTest::cleanup()
{
    // No box may have been shown by the form tests (the finder's ports must open).
    QCOMPARE(watcher->texts(), QStringList());
    // The watcher goes before the window it was given.
    watcher.reset();
    window.reset();
}

void FormTest::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");

    // The widget's object name doubles as the row name, so a failure report says which widget
    // differs.
    auto row = [](const char* name, const char* cls, bool enabled, const char* text) {
        QTest::newRow(name) << name << cls << enabled << text;
    };
    row("bExtBroadcast", "QPushButton", true, "Enable extended broadcast");
    row("bFindDevices", "QPushButton", true, "Find devices");
    row("selectedDevice", "QLabel", true, "<Select a device from the list>");
    row("label_2", "QLabel", true, "..or enter the IP manually : ");
    row("bSetIP", "QPushButton", true, "Set this IP");  // stage 0 enables it whatever the field holds
    row("bStartProgramming", "QPushButton", false, "Start programming");
    row("bProgramC28", "QPushButton", false, "Program the Core 1");
    row("programResult1", "QLabel", true, "<Result>");
    row("bProgramARM", "QPushButton", false, "Program the Core 2");
    row("programResult2", "QLabel", true, "<Result>");
    row("bFinish", "QPushButton", false, "Finish");
    // Progress bars have no text to compare; widgetTree checks that their value is 0 instead. For
    // the table, the address field and the log view it compares only class and enabled state.
    row("pbStartProgress", "QProgressBar", false, "");
    row("pbC28Progress", "QProgressBar", false, "");
    row("pbARMProgress", "QProgressBar", false, "");
    row("deviceTable", "QTableWidget", true, "");
    row("ipEdit", "QLineEdit", true, "");
    row("logView", "QTextEdit", true, "");
    row("groupBox_2", "QGroupBox", true, "  Devices  ");
    row("groupBox_3", "QGroupBox", true, "  Programming  ");
    row("groupBox", "QGroupBox", true, "  Log  ");
}

void FormTest::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(bool, enabled);
    QFETCH(QString, text);

    QWidget* widget = window->findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    // The meta-object gives the class of the actual object, so a subclass with its own Q_OBJECT
    // would fail here even though findChild accepts it.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->isEnabled(), enabled);
    // The property that holds the visible text depends on the kind of widget, so the first cast
    // that succeeds picks the comparison.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        QCOMPARE(button->text(), text);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), text);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        QCOMPARE(group->title(), text);
    else if (auto* bar = qobject_cast<QProgressBar*>(widget))
        QCOMPARE(bar->value(), 0);
}

void FormTest::windowProperties()
{
    QCOMPARE(window->objectName(), QString("kelvaneClass"));
    QCOMPARE(window->windowTitle(), QString("BrenlowFirmwareUpdate"));
    QVERIFY(window->isSizeGripEnabled());
    QCOMPARE(window->contextMenuPolicy(), Qt::CustomContextMenu);
    const QList<QSize> iconSizes = window->windowIcon().availableSizes();
    QVERIFY2(iconSizes.contains(QSize(48, 48)), "the embedded 48 x 48 icon is the window icon");

    auto* table = findWidget<QTableWidget>(window.get(), "deviceTable");
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("Serial"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QString("Name"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QString("IP"));
    QCOMPARE(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);

    auto* ip = findWidget<QLineEdit>(window.get(), "ipEdit");
    // In Qt's mask syntax each 0 allows a digit without requiring it, and the part after the
    // semicolon is the character shown for blanks. The dots are fixed, so an untouched field still
    // reads as "...", which setThisIpWithEmptyField relies on.
    QCOMPARE(ip->inputMask(), QString("000.000.000.000;_"));

    auto* log = findWidget<QTextEdit>(window.get(), "logView");
    QVERIFY(log->isReadOnly());
    QVERIFY(!log->isUndoRedoEnabled());
    // With this policy the context menu is made of the widget's own actions, the list that
    // logViewClearAction looks into.
    QCOMPARE(log->contextMenuPolicy(), Qt::ActionsContextMenu);

    // Tab order as the operator walks it (inner widgets of the table sit between).
    const QStringList order{"bFindDevices", "deviceTable", "bStartProgramming", "bProgramC28",
                            "bProgramARM", "bFinish", "bSetIP", "ipEdit"};
    QStringList walked;
    QWidget* start = findWidget<QWidget>(window.get(), "bFindDevices");
    QWidget* current = start;
    // The focus chain is a ring, so the walk ends when it is back at its start; the test comes
    // after the step because both pointers are equal at first. Widgets outside the list are passed
    // over, so adding one does not break the test, but a listed one that is missing or out of
    // order does.
    do {
        if (order.contains(current->objectName()) && !walked.contains(current->objectName()))
            walked << current->objectName();
        current = current->nextInFocusChain();
    } while (current && current != start);
    QCOMPARE(walked, order);
}

void FormTest::logViewAppendsPiecesInOrder()
{
    auto* log = findWidget<QTextEdit>(window.get(), "logView");
    // The pieces split lines at odd places on purpose: a view that began a new paragraph for each
    // call would show three lines of text instead of two.
    window->updateLog("first");
    window->updateLog(" piece\nsecond ");
    window->updateLog("line\n");
    QCOMPARE(log->toPlainText(), QString("first piece\nsecond line\n"));
}

void FormTest::logViewFollowsTheEndUnlessScrolledUp()
{
    auto* log = findWidget<QTextEdit>(window.get(), "logView");
    QScrollBar* bar = log->verticalScrollBar();
    for (int i = 0; i < 200; ++i)
        window->updateLog(QString("line %1\n").arg(i));
    // Without this the next check would prove nothing: if all lines fitted, value and maximum
    // would both be 0.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Dots of a long operation keep the view at the end.
    for (int i = 0; i < 50; ++i)
        window->updateLog(".");
    window->updateLog("\nmore\n");
    QCOMPARE(bar->value(), bar->maximum());

    // The operator scrolls up to read: new text must not throw the view elsewhere.
    bar->setValue(bar->maximum() / 3);
    // A third of the way down is clearly away from the end. The 50 new lines raise the maximum,
    // but the value has to stay as it was.
    const int reading = bar->value();
    for (int i = 0; i < 50; ++i)
        window->updateLog(QString("later %1\n").arg(i));
    QCOMPARE(bar->value(), reading);
    // Shows that the text did arrive, so the view stood still by choice and not for want of new
    // lines.
    QVERIFY(log->toPlainText().endsWith("later 49\n"));

    // Back at the end, it follows again.
    bar->setValue(bar->maximum());
    window->updateLog("tail\n");
    QCOMPARE(bar->value(), bar->maximum());
}

void FormTest::logViewClearAction()
{
    auto* log = findWidget<QTextEdit>(window.get(), "logView");
    QList<QAction*> actions = log->actions();
    // Exactly one entry is expected, so the actions.first() calls below are sure to mean Clear.
    QCOMPARE(actions.size(), 1);
    QCOMPARE(actions.first()->text(), QString("Clear"));
    window->updateLog("something\n");
    actions.first()->trigger();
    QCOMPARE(log->toPlainText(), QString());
    // Appending has to work on the emptied document too, with nothing left over from before, not
    // even a line break.
    window->updateLog("again");
    QCOMPARE(log->toPlainText(), QString("again"));
}

void FormTest::logStreamReachesTheViewFromAnyThread()
{
    auto* log = findWidget<QTextEdit>(window.get(), "logView");
    QCOMPARE(mainWindow.load(), window.get());

    // On the GUI thread the piece arrives at once.
    logStream() << "gui " << 42 << "\n";
    // Compared without waiting: no event loop runs in between, so a piece that was merely queued
    // would be missing here.
    QCOMPARE(log->toPlainText(), QString("gui 42\n"));

    // From a worker the pieces are queued, in order.
    QString expected = log->toPlainText();
    // The worker writes in small pieces, 100 numbers and then a line end, so lost or swapped
    // pieces would show in the final text.
    std::unique_ptr<QThread> worker(QThread::create([] {
        for (int i = 0; i < 100; ++i)
            logStream() << "w" << i << " ";
        logStream() << "\n";
    }));
    // With the earlier line the whole text becomes "gui 42", a line end, then "w0 w1 ... w99 " and
    // another line end.
    for (int i = 0; i < 100; ++i)
        expected += QString("w%1 ").arg(i);
    expected += "\n";
    worker->start();
    // wait() blocks the GUI thread without handling events, so the queued pieces reach the view
    // only when QTRY_COMPARE lets events run. Logging that waited for the GUI thread would hang
    // here until the 10 s are over.
    QVERIFY(worker->wait(10000));
    QTRY_COMPARE(log->toPlainText(), expected);

    // Text up to a NUL only.
    postLogText(std::string("cut\0rest", 8));
    // The 8 bytes are "cut", the NUL and "rest" (3 + 1 + 4). The length is given explicitly
    // because a string built from the bare literal would already end at the NUL and test nothing.
    QVERIFY(log->toPlainText().endsWith("cut"));

    // Once the window is gone, the log stream still works and nothing reaches a dead view.
    watcher.reset();
    window.reset();
    // The log stream finds the window through this pointer, so it has to be cleared when the
    // window goes.
    QCOMPARE(mainWindow.load(), nullptr);
    logStream() << "after the window\n";
    // cleanup() reads the watcher's texts, so the test has to leave a new pair behind.
    watcher = std::make_unique<ModalWatcher>();
    window = std::make_unique<Kelvane>(defaultOptions, nullptr);
}

void FormTest::typedAddressEnablesSetThisIp_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enabled");
    // Set this IP is enabled in a new window, so the rows with false show that typing turns it
    // off.
    QTest::newRow("complete") << "127.0.0.2" << true;
    QTest::newRow("three parts") << "10.1.2" << false;
    QTest::newRow("last part missing") << "192.168.1." << false;
    // The mask checks only for digits, so 300 can be typed; the range has to be checked apart from
    // it.
    QTest::newRow("part above 255") << "300.1.1.1" << false;
}

void FormTest::addressFieldShowsAWholeAddress()
{
    auto* ip = findWidget<QLineEdit>(window.get(), "ipEdit");
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The first address fills all twelve digits; the second leaves gaps that the mask shows as
    // blanks.
    for (const QString& address : {QStringLiteral("255.255.255.255"), QStringLiteral("10.77.1.12")}) {
        ip->setText(address);
        // The displayed text includes the blanks and is 15 characters long for either address (12
        // places and 3 dots), so this is the far end of the field.
        ip->setCursorPosition(ip->displayText().size());
        ip->repaint();  // the field scrolls its text as it paints it
        // With the cursor at the text's end, its start is still in view: nothing scrolled away.
        // (The cursor's rectangle reaches a few pixels either side of it.)
        const int cursor = ip->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        // A scrolled field moves the cursor left by the amount scrolled. For example, a 120 px
        // text in 100 px of room would leave the cursor near 100, which is less than 120, and the
        // check would fail.
        QVERIFY2(cursor >= ip->fontMetrics().horizontalAdvance(ip->displayText()),
                 qPrintable(ip->displayText() + " scrolled in " + QString::number(ip->width()) + " px"));
    }
}

void FormTest::typedAddressEnablesSetThisIp()
{
    QFETCH(QString, typed);
    QFETCH(bool, enabled);
    auto* ip = findWidget<QLineEdit>(window.get(), "ipEdit");
    auto* setIp = findWidget<QPushButton>(window.get(), "bSetIP");
    QTest::mouseClick(ip, Qt::LeftButton);
    // The click gives the field focus but puts the cursor where it landed; typing has to begin in
    // the first part of the address.
    ip->setCursorPosition(0);
    QTest::keyClicks(ip, typed);
    QCOMPARE(setIp->isEnabled(), enabled);
    // Only a complete address can go on to the next stage; for the other rows the disabled button
    // is the whole result.
    if (enabled) {
        QTest::mouseClick(setIp, Qt::LeftButton);
        QCOMPARE(window->currentStage(), DeviceSelected);
        QCOMPARE(findWidget<QLabel>(window.get(), "selectedDevice")->text(), "IP : " + typed);
        QVERIFY(findWidget<QPushButton>(window.get(), "bStartProgramming")->isEnabled());
    }
}

void FormTest::setThisIpWithEmptyField()
{
    auto* setIp = findWidget<QPushButton>(window.get(), "bSetIP");
    QVERIFY(setIp->isEnabled());
    QTest::mouseClick(setIp, Qt::LeftButton);
    QCOMPARE(window->currentStage(), DeviceSelected);
    // The empty mask still yields its three dots, and they are shown as the address.
    QCOMPARE(findWidget<QLabel>(window.get(), "selectedDevice")->text(), QString("IP : ..."));
    QVERIFY(findWidget<QPushButton>(window.get(), "bStartProgramming")->isEnabled());
}

void FormTest::tableRowSelectsDeviceShownAsPlainText()
{
    // A controller may call itself anything; markup in its name must be shown, not obeyed.
    const QString name = "<b>Pump</b><img src=x>&amp;";
    // The slot is called by name, and directly, as the window lives in this thread; the row is
    // there when the call returns. This first device is a decoy: it puts the one under test in row
    // 1, so code that took row 0 regardless would fail.
    QMetaObject::invokeMethod(window.get(), "onDeviceFound", Q_ARG(QString, "7"), Q_ARG(QString, "first"),
                              Q_ARG(QString, "127.0.0.9"));
    QMetaObject::invokeMethod(window.get(), "onDeviceFound", Q_ARG(QString, "12345"), Q_ARG(QString, name),
                              Q_ARG(QString, "127.0.0.2"));
    auto* table = findWidget<QTableWidget>(window.get(), "deviceTable");
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 1)->text(), name);

    // The view receives its mouse events through the viewport, and visualRect gives coordinates
    // within it, so the click goes there and not to the table itself.
    const QRect cell = table->visualRect(table->model()->index(1, 1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    auto* label = findWidget<QLabel>(window.get(), "selectedDevice");
    QCOMPARE(label->text(), name + ":12345");
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(findWidget<QLineEdit>(window.get(), "ipEdit")->text(), QString("127.0.0.2"));
    QCOMPARE(window->currentStage(), DeviceSelected);

    // Rendered as text: as wide as the same characters in a plain label.
    QLabel plain;
    // Frame and font are copied so that only the treatment of the text can make the widths differ.
    // Were the name read as markup, its tags would vanish and the hint would change.
    plain.setTextFormat(Qt::PlainText);
    plain.setFrameShape(label->frameShape());
    plain.setFont(label->font());
    plain.setText(label->text());
    QCOMPARE(label->sizeHint().width(), plain.sizeHint().width());
}

void FormTest::russianTranslation()
{
    QTranslator translator;
    // The compiled translation has to lie beside the test program; otherwise the test stops here.
    QVERIFY(translator.load("kelvane_ru_RU.qm", QCoreApplication::applicationDirPath(), QString(), QString()));
    QCoreApplication::installTranslator(&translator);
    Kelvane russian(defaultOptions, nullptr);
    QFirmwareDialog dialog;
    // The window and the dialog take their texts while they are constructed, so the translator is
    // needed just for that. Taking it out now keeps later tests in English.
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(findWidget<QPushButton>(&russian, "bFindDevices")->text(), QString::fromUtf8("Найти устройства"));
    QCOMPARE(findWidget<QTableWidget>(&russian, "deviceTable")->horizontalHeaderItem(0)->text(),
             QString::fromUtf8("Серийный номер"));
    QCOMPARE(findWidget<QLabel>(&russian, "programResult1")->text(), QString::fromUtf8("<Результат>"));
    QCOMPARE(findWidget<QLabel>(&russian, "selectedDevice")->text(),
             QString::fromUtf8("<Выберите устройство из списка>"));
    QCOMPARE(findWidget<QGroupBox>(&russian, "groupBox")->title(), QString::fromUtf8("  Журнал  "));
    // The mask must come through translation unchanged, or addresses could no longer be typed.
    QCOMPARE(findWidget<QLineEdit>(&russian, "ipEdit")->inputMask(), QString("000.000.000.000;_"));
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Выбор прошивки"));
    QCOMPARE(findWidget<QLabel>(&dialog, "labelC28")->text(), QString::fromUtf8("Файл ядра 1 :"));
    QCOMPARE(findWidget<QPushButton>(&russian, "bExtBroadcast")->text(),
             QString::fromUtf8("Включить расширенную рассылку"));
}

void FormTest::firmwareDialogRowsAndFields()
{
    // The images are left empty: the test tells them apart by pointer, not by content.
    auto armA = std::make_shared<MemoryData>();
    auto c28A = std::make_shared<MemoryData>();
    auto armB = std::make_shared<MemoryData>();
    // Two packages with the same description stay apart by what they carry.
    FirmwareInfo first{"armA.hex", "c28A.hex", "Same text", armA, c28A};
    // This package has no file or image for C28, so choosing it has to clear what the first one
    // showed in that field.
    FirmwareInfo second{"armB.hex", "", "Same text", armB, nullptr};

    QFirmwareDialog dialog;
    QVERIFY(dialog.setFirmwareList({first, second}));
    auto* list = findWidget<QListWidget>(&dialog, "infoWidget");
    auto* nameC28 = findWidget<QLineEdit>(&dialog, "nameC28");
    auto* nameARM = findWidget<QLineEdit>(&dialog, "nameARM");
    QCOMPARE(list->count(), 2);
    // The first row is chosen without a click, so the fields are filled as soon as the list is
    // set.
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(nameC28->text(), QString("c28A.hex"));
    QCOMPARE(nameARM->text(), QString("armA.hex"));
    QVERIFY(nameC28->isReadOnly());
    QVERIFY(nameARM->isReadOnly());
    QVERIFY(list->wordWrap());
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);

    dialog.show();
    // The list needs its final layout before visualItemRect can say where to click.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(1)).center());
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(nameC28->text(), QString());
    QCOMPARE(nameARM->text(), QString("armB.hex"));

    const FirmwareInfo chosen = dialog.selectedFirmware();
    QCOMPARE(chosen.armFile, QString("armB.hex"));
    // Both descriptions are the same, so comparing the pointer is what proves that the second
    // package was returned.
    QCOMPARE(chosen.armImage.get(), armB.get());
    QVERIFY(!chosen.c28Image);

    // OK accepts with the current row.
    QTest::mouseClick(findWidget<QDialogButtonBox>(&dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // The dialog was opened with show(), not exec(), so its outcome is read from result().
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void FormTest::firmwareDialogEmptyListAndCancel()
{
    QFirmwareDialog empty;
    // False tells the caller that there is nothing to choose from.
    QVERIFY(!empty.setFirmwareList({}));
    QCOMPARE(findWidget<QListWidget>(&empty, "infoWidget")->count(), 0);
    // With no row to read, the result is an empty record with null images, not a failure.
    const FirmwareInfo none = empty.selectedFirmware();
    QVERIFY(none.info.isEmpty() && !none.armImage && !none.c28Image);

    QFirmwareDialog dialog;
    QVERIFY(dialog.setFirmwareList({FirmwareInfo{"a.hex", "c.hex", "One", nullptr, nullptr}}));
    // exec() does not return until the dialog closes, so the click on Cancel has to come from the
    // watcher while the dialog is open. The handler must be set before exec().
    watcher->onDialog = [](QDialog* open) {
        auto* buttons = open->findChild<QDialogButtonBox*>("buttonBox");
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    };
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
}

// The class is declared in a .cpp file, so the output of moc is included below, after the class it
// refers to; without it the program would not link.
QTEST_MAIN(FormTest)
#include "FormTest.moc"
