// "Find devices" inside a private virtual LAN of simulated controllers (run by run-in-vlan):
// the table fills from their replies, a row chooses the device.

#include "tests/ui/GuiHelpers.h"

#include "discovery/ExtendedBroadcast.h"
#include "platform/Platform.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <memory>

namespace {

// The LAN's controllers: serial 1000 + i, name "Controller i", address 10.77.1.(10 + i).
constexpr int controllers = 3;

QStringList rowsOf(QTableWidget* table)
{
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows << QString("%1|%2|%3").arg(table->item(r, 0)->text(), table->item(r, 1)->text(), table->item(r, 2)->text());
    rows.sort();
    return rows;
}

QStringList expectedRows()
{
    QStringList rows;
    for (int i = 1; i <= controllers; ++i)
        rows << QString("%1|Controller %2|10.77.1.%3").arg(1000 + i).arg(i).arg(10 + i);
    return rows;
}

}  // namespace

class DiscoveryTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void findDevicesFillsTheTable();
    void rowChoosesTheDevice();
    void extendedBroadcastFromTheButton();

private:
    void find();
    QTableWidget* table() const { return findWidget<QTableWidget>(window.get(), "deviceTable"); }

    std::unique_ptr<Kelvane> window;
    std::unique_ptr<ModalWatcher> watcher;
};

void DiscoveryTest::init()
{
    window = std::make_unique<Kelvane>(defaultOptions, nullptr);
    watcher = std::make_unique<ModalWatcher>(window.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(200);   // the first timer shot opens the finder's ports
}

void DiscoveryTest::cleanup()
{
    QCOMPARE(watcher->texts(), QStringList());
    watcher.reset();
    window.reset();
}

void DiscoveryTest::find()
{
    QTest::mouseClick(findWidget<QPushButton>(window.get(), "bFindDevices"), Qt::LeftButton);
}

void DiscoveryTest::findDevicesFillsTheTable()
{
    find();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(table()), expectedRows(), 5000);
    // A second search starts from an empty table and lists every controller once again.
    find();
    QCOMPARE(table()->rowCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(table()), expectedRows(), 5000);
    QTest::qWait(300);
    QCOMPARE(table()->rowCount(), controllers);
}

void DiscoveryTest::rowChoosesTheDevice()
{
    find();
    QTRY_COMPARE_WITH_TIMEOUT(table()->rowCount(), controllers, 5000);
    const QList<QTableWidgetItem*> found = table()->findItems("10.77.1.12", Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    const QRect cell = table()->visualRect(table()->model()->index(found.first()->row(), 0));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(findWidget<QLineEdit>(window.get(), "ipEdit")->text(), QString("10.77.1.12"));
    QCOMPARE(findWidget<QLabel>(window.get(), "selectedDevice")->text(), QString("Controller 2:1002"));
    QCOMPARE(window->currentStage(), DeviceSelected);
    QVERIFY(findWidget<QPushButton>(window.get(), "bStartProgramming")->isEnabled());
    QVERIFY(findWidget<QPushButton>(window.get(), "bSetIP")->isEnabled());
}

void DiscoveryTest::extendedBroadcastFromTheButton()
{
    if (!platform::hasRawSocketRights())
        QSKIP("needs the rights raw sockets need");
    auto* button = findWidget<QPushButton>(window.get(), "bExtBroadcast");
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(isExtendedBroadcastEnabled());
    QVERIFY(!button->isEnabled());
    QCOMPARE(button->text(), QString("Extended broadcast mode"));
    // The query now leaves through a raw socket on the LAN's interface; the replies come
    // back to the finder's port as before.
    find();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(table()), expectedRows(), 5000);
}

QTEST_MAIN(DiscoveryTest)
#include "DiscoveryTest.moc"
