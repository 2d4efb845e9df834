/*
 * Turns the command-line words into option bits and an early-stop verdict, then runs one event
 * loop to suit. The words are handled once the application object exists and before any box or
 * window is built, so a translator installed on the way already applies to their texts. Platform
 * access goes through a pair of function pointers, which lets a caller of the word loop supply its
 * own answers.
 */
#include "app/Startup.h"

#include "discovery/ExtendedBroadcast.h"
#include "platform/Platform.h"
#include "ui/Kelvane.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>

namespace {

const char translationFile[] = "kelvane_ru_RU.qm";

bool systemHasRights()
{
    return platform::hasRawSocketRights();
}

bool systemEnable()
{
    return enableExtendedBroadcast();
}

// The box has no parent, so the returned pointer is its only owner. As a widget, it needs a live
// QApplication.
std::unique_ptr<QMessageBox> makeFixedBox(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::Ok, nullptr,
                                             Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    return box;
}

}  // namespace

ExtendedBroadcastSwitch systemExtendedBroadcastSwitch()
{
    // Both members have the same function type, so swapping them would still compile; the order
    // must match the struct's.
    return ExtendedBroadcastSwitch{systemHasRights, systemEnable};
}

// Words take effect as they are met, and a stop leaves the rest unread: "ru ?" gives help with the
// translator installed, "? ru" without it.
StartupDecision readCommandLine(const QStringList& words, std::unique_ptr<QTranslator>& translator,
                                const ExtendedBroadcastSwitch& broadcast)
{
    StartupDecision decision;
    for (const QString& word : words) {
        if (word == "ru") {
            translator = std::make_unique<QTranslator>(nullptr);
            // A missing file leaves the texts in English, without a message.
            translator->load(translationFile, QCoreApplication::applicationDirPath(), QString(), QString());
            QCoreApplication::installTranslator(translator.get());
        } else if (word == "fd") {
            decision.options |= OptShowFirmwareDialog;
        } else if (word == "xb") {
            decision.options |= OptExtendedBroadcast;
            // Rights are checked before enabling, so a refused "xb" changes nothing on the system.
            if (!broadcast.hasRights()) {
                decision.stop = StartupDecision::NeedAdministrator;
                return decision;
            }
            broadcast.enable();
        } else if (word == "nza") {
            decision.options |= OptNoZip;
        } else if (word == "co") {
            decision.options |= OptChangedOnly;
        } else if (word == "?") {
            decision.stop = StartupDecision::ShowHelp;
            return decision;
        }
    }
    return decision;
}

std::unique_ptr<QMessageBox> makeHelpBox()
{
    return makeFixedBox(QMessageBox::Information, QApplication::tr("Command line options"),
                        QApplication::tr("fd - always show firmware information dialog\n"
                                         "xb - advanced broadcast mode (administrator privileges are required to run)\n"
                                         "nza - not use zip archive for firmware\n"
                                         "co - write only the flash sectors that differ from the firmware\n"
                                         "     (by CRC: flash altered on purpose can pass, only a full run cleans it)\n"
                                         "? - display this help"));
}

std::unique_ptr<QMessageBox> makeAdministratorBox()
{
    return makeFixedBox(QMessageBox::Critical, QApplication::tr("Error"),
                        QApplication::tr("In this mode, you must run this program as administrator"));
}

int runKelvane(int argc, char** argv)
{
    // Declared before the application, so it outlives it: installed translators must.
    std::unique_ptr<QTranslator> translator;
    QApplication application(argc, argv);

    QStringList words;
    // QApplication takes argc by reference and removes the options Qt itself recognises, so this
    // loop sees only what remains. Index 0 is the program's name.
    for (int i = 1; i < argc; ++i)
        words << QString::fromUtf8(argv[i]);
    const StartupDecision decision = readCommandLine(words, translator);

    if (decision.stop == StartupDecision::ShowHelp) {
        std::unique_ptr<QMessageBox> box = makeHelpBox();
        box->show();
        return box->exec();
    }
    if (decision.stop == StartupDecision::NeedAdministrator) {
        std::unique_ptr<QMessageBox> box = makeAdministratorBox();
        box->show();
        // The box was only shown, not executed, so the application's loop serves it and ends once
        // this last window closes.
        return QApplication::exec();
    }

    Kelvane window(decision.options, nullptr);
    // Changing the flags of a visible widget hides it, so this comes before show().
    window.setWindowFlags(Qt::Window);
    window.show();
    return QApplication::exec();
}
