#pragma once
// The operator's tour through the real window, for demonstrations without a person at the
// screen: find, pick, start, choose the package, Core 1, Core 2, finish. Every stage is
// saved as a screenshot; the tour ends the event loop with 0 only if the controller's
// flash holds the chosen firmware.

#include "images/FirmwareInfo.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>
#include <vector>

class Kelvane;
class QWidget;

struct TourSettings {
    QString shotDir;      // screenshots go here
    QString deviceIp;     // the table row to pick
    QString stateDir;     // the simulated controller's flash files
    QString package;      // description of the package to choose
    // Programming a core may take minutes on a PC busy with other work; the scripts that run the
    // tour bound it as a whole.
    int stepTimeoutMs = 180000;
};

class Tour : public QObject {
    Q_OBJECT

public:
    Tour(Kelvane* driven, TourSettings settings);
    void start();

private:
    struct Step {
        QString name;
        std::function<bool()> done;   // polled until true
    };

    void poll();
    bool handleModal();
    void shot(QWidget* widget, const QString& name);
    void finish(int code, const QString& why);
    QString checkFlash() const;

    Kelvane* window;
    TourSettings settings;
    std::vector<Step> steps;
    size_t current = 0;
    QTimer timer;
    QElapsedTimer stepClock;
    int shotNumber = 0;
    bool ended = false;
    FirmwareInfo chosen;
};
