// kelvane-demo: the main window with the operator's tour driving it.
//   kelvane-demo --shots DIR --device-ip IP --state-dir DIR [--package TEXT] [--history FILE] [nza]

#include "ui/Kelvane.h"
#include "ui/demo/Tour.h"
#ifdef KELVANE_HISTORY
#include "history/HistoryLocation.h"
#endif

#include <QtCore/QCommandLineParser>
#include <QtWidgets/QApplication>

// Returns the code the tour hands to QCoreApplication::exit, so a calling script can tell how the
// tour went.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Drives the Kelvane window through one programming run.");
    parser.addHelpOption();
    const QCommandLineOption shots("shots", "Folder for the screenshots.", "dir");
    const QCommandLineOption deviceIp("device-ip", "Address of the controller to pick.", "ip");
    const QCommandLineOption stateDir("state-dir", "State folder of that simulated controller.", "dir");
    const QCommandLineOption package("package", "Description of the package to choose.", "text",
                                     "Kelvane 2.0, Core 1 and Core 2");
    // A tour of simulated controllers is no record for the computer's history.
    const QCommandLineOption history("history", "History file for the tour's run instead of the computer's.", "file");
    parser.addOptions({shots, deviceIp, stateDir, package, history});
    parser.addPositionalArgument("words", "Command-line words of the tool (nza).");
    parser.process(application);
    if (!parser.isSet(shots) || !parser.isSet(deviceIp) || !parser.isSet(stateDir))
        parser.showHelp(2);

#ifdef KELVANE_HISTORY
    // Named before the window is built, so that no history access by the window can come first.
    // Without KELVANE_HISTORY the option is accepted and has no effect.
    if (parser.isSet(history))
        HistoryLocation::setNamed(parser.value(history).toStdString());
#endif

    int options = defaultOptions;
    // Words other than nza are ignored.
    if (parser.positionalArguments().contains("nza"))
        options |= OptNoZip;

    Kelvane window(options, nullptr);
    window.setWindowFlags(Qt::Window);
    window.show();

    // Declared after the window and so destroyed before it, as the tour keeps a plain pointer to
    // it. The step timeout keeps its default.
    Tour tour(&window, TourSettings{parser.value(shots), parser.value(deviceIp), parser.value(stateDir),
                                    parser.value(package)});
    tour.start();
    return QApplication::exec();
}
