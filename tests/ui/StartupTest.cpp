// The command-line words: option word, translation, help box and the "xb" rights check.

#include "app/Startup.h"

#include "discovery/ExtendedBroadcast.h"
#include "platform/Platform.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

namespace {

// Results and counters for the two fakes below. They live at namespace scope because the fakes
// take no arguments, so each test that reads them must set them first.
bool grantRights;
int rightsAsked;
int enableCalls;

bool fakeRights()
{
    ++rightsAsked;
    return grantRights;
}

bool countEnable()
{
    ++enableCalls;
    return true;
}

}  // namespace

// The test table stores Stop values in a typed column, and QtTest can do that only for types
// registered with the meta-type system.
Q_DECLARE_METATYPE(StartupDecision::Stop)

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void words_data();
    void words();
    void helpBoxFollowsTheWordsBeforeIt();
    void administratorBox();
    void extendedBroadcastSwitchedOnForReal();
};

// Each row gives the words and the granted rights, then the expected option bits, stop reason,
// number of rights checks, number of enable calls and whether a translator was made. With no words
// the options are already 0x02; the rows show xb adding 0x04, nza 0x08 and co 0x10.
void StartupTest::words_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<bool>("rights");
    QTest::addColumn<int>("options");
    QTest::addColumn<StartupDecision::Stop>("stop");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("enables");
    QTest::addColumn<bool>("translated");

    using S = StartupDecision;
    QTest::newRow("none") << QStringList{} << true << 0x02 << S::OpenWindow << 0 << 0 << false;
    // The bit for fd is part of the starting value, so the word leaves 0x02 unchanged.
    QTest::newRow("fd alone equals none") << QStringList{"fd"} << true << 0x02 << S::OpenWindow << 0 << 0 << false;
    QTest::newRow("nza fd") << QStringList{"nza", "fd"} << true << 0x0A << S::OpenWindow << 0 << 0 << false;
    QTest::newRow("fd nza") << QStringList{"fd", "nza"} << true << 0x0A << S::OpenWindow << 0 << 0 << false;
    // Words match by exact case, and "help" is no substitute for "?". All five words pass without
    // effect, so even the rights check is not reached.
    QTest::newRow("other letter case ignored") << QStringList{"FD", "Nza", "RU", "XB", "help"} << true << 0x02
                                               << S::OpenWindow << 0 << 0 << false;
    QTest::newRow("xb with rights") << QStringList{"xb"} << true << 0x06 << S::OpenWindow << 1 << 1 << false;
    // The second xb asks and enables again, hence 2 and 2, while the bits are merely set once
    // more: 0x02 + 0x04 + 0x08 = 0x0E.
    QTest::newRow("xb twice") << QStringList{"xb", "nza", "xb"} << true << 0x0E << S::OpenWindow << 2 << 2 << false;
    // The xb bit is set even when the rights are refused, but reading stops there: nza never adds
    // its 0x08 and the enable function is not called.
    QTest::newRow("xb without rights") << QStringList{"xb", "nza"} << false << 0x06 << S::NeedAdministrator << 1 << 0
                                       << false;
    // The refusal ends the reading before "?" is reached, so NeedAdministrator wins over ShowHelp.
    QTest::newRow("xb without rights before ?") << QStringList{"xb", "?"} << false << 0x06 << S::NeedAdministrator << 1
                                                << 0 << false;
    // Rights are refused in this row, yet asked stays 0 because "?" ends the reading first.
    QTest::newRow("? stops before xb") << QStringList{"?", "xb"} << false << 0x02 << S::ShowHelp << 0 << 0 << false;
    QTest::newRow("words after ? unread") << QStringList{"nza", "?", "fd", "ru"} << true << 0x0A << S::ShowHelp << 0 << 0
                                          << false;
    // 0x02 + 0x10 + 0x08 = 0x1A.
    QTest::newRow("co nza") << QStringList{"co", "nza"} << true << 0x1A << S::OpenWindow << 0 << 0 << false;
    QTest::newRow("ru") << QStringList{"ru", "nza"} << true << 0x0A << S::OpenWindow << 0 << 0 << true;
}

void StartupTest::words()
{
    QFETCH(QStringList, words);
    QFETCH(bool, rights);
    QFETCH(int, options);
    QFETCH(StartupDecision::Stop, stop);
    QFETCH(int, asked);
    QFETCH(int, enables);
    QFETCH(bool, translated);

    grantRights = rights;
    // The function runs once per row, so counts left by the previous row would spoil the
    // comparisons.
    rightsAsked = 0;
    enableCalls = 0;
    // Owning the translator here keeps it installed for the tr() check below. Its destruction at
    // the end of the row uninstalls it, so the next row starts in English.
    std::unique_ptr<QTranslator> translator;
    const StartupDecision decision = readCommandLine(words, translator, ExtendedBroadcastSwitch{fakeRights, countEnable});
    QCOMPARE(decision.options, options);
    QCOMPARE(decision.stop, stop);
    QCOMPARE(enableCalls, enables);
    QCOMPARE(rightsAsked, asked);
    QCOMPARE(bool(translator), translated);
    if (translated)
        QCOMPARE(QApplication::tr("Error"), QString::fromUtf8("Ошибка"));
}

void StartupTest::helpBoxFollowsTheWordsBeforeIt()
{
    {
        // The inner block ends this translator's life before the second half, which expects
        // English text.
        std::unique_ptr<QTranslator> translator;
        const StartupDecision decision = readCommandLine({"ru", "?"}, translator);
        QCOMPARE(decision.stop, StartupDecision::ShowHelp);
        std::unique_ptr<QMessageBox> box = makeHelpBox();
        QCOMPARE(box->windowTitle(), QString::fromUtf8("Параметры командной строки"));
        QVERIFY(box->text().startsWith(QString::fromUtf8("fd - всегда показывать")));
        // Five line breaks mean six lines, the same layout as the English text compared below.
        QCOMPARE(box->text().count('\n'), 5);
    }
    std::unique_ptr<QTranslator> translator;
    // With the words swapped, "?" stops the reading before ru, so no translator is created and the
    // box stays in English.
    const StartupDecision decision = readCommandLine({"?", "ru"}, translator);
    QCOMPARE(decision.stop, StartupDecision::ShowHelp);
    QVERIFY(!translator);
    std::unique_ptr<QMessageBox> box = makeHelpBox();
    QCOMPARE(box->windowTitle(), QString("Command line options"));
    QCOMPARE(box->text(), QString("fd - always show firmware information dialog\n"
                                  "xb - advanced broadcast mode (administrator privileges are required to run)\n"
                                  "nza - not use zip archive for firmware\n"
                                  "co - write only the flash sectors that differ from the firmware\n"
                                  "     (by CRC: flash altered on purpose can pass, only a full run cleans it)\n"
                                  "? - display this help"));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(box->windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
    // Without a parent, the unique_ptr is the box's only owner.
    QVERIFY(!box->parent());
}

void StartupTest::administratorBox()
{
    // This box must be built before the ru word is read below, since its texts are compared in
    // English.
    std::unique_ptr<QMessageBox> box = makeAdministratorBox();
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->windowTitle(), QString("Error"));
    QCOMPARE(box->text(), QString("In this mode, you must run this program as administrator"));
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));

    std::unique_ptr<QTranslator> translator;
    grantRights = false;
    // Only the side effect matters here: ru installs the translator before xb is refused. The
    // translator must still be alive when the next box is made.
    readCommandLine({"ru", "xb"}, translator, ExtendedBroadcastSwitch{fakeRights, countEnable});
    QCOMPARE(makeAdministratorBox()->text(),
             QString::fromUtf8("В этом режиме программу нужно запускать от имени администратора"));
}

// Runs the default switch instead of the fakes, so it changes the real broadcast state of the
// process and does not switch it back. QtTest runs slots in declaration order; a test that expects
// the mode to be off has to come before this one.
void StartupTest::extendedBroadcastSwitchedOnForReal()
{
    if (!platform::hasRawSocketRights())
        QSKIP("needs the rights raw sockets need");
    // Holds because the earlier tests pass xb only together with the fakes.
    QVERIFY(!isExtendedBroadcastEnabled());
    std::unique_ptr<QTranslator> translator;
    const StartupDecision decision = readCommandLine({"xb"}, translator);
    QCOMPARE(decision.options, 0x06);
    QCOMPARE(decision.stop, StartupDecision::OpenWindow);
    QVERIFY(isExtendedBroadcastEnabled());
}

QTEST_MAIN(StartupTest)
#include "StartupTest.moc"
