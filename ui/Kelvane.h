#pragma once
// The main window: device selection, the stage machine and one programming run at a time.

#include "discovery/QBrenlowDeviceFinder.h"
#include "images/FirmwareInfo.h"
#include "programming/ProgrammingRun.h"
#include "ui/KelvaneForm.h"
#include "ui/Options.h"
#include "ui/WindowRun.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtWidgets/QDialog>

#include <memory>

enum ProgStage {
    SelectDevice = 0,
    DeviceSelected = 1,
    StartProgramming = 2,
    ReadyCore1 = 3,
    ProgrammingCore1 = 4,
    ReadyCore2 = 5,
    ProgrammingCore2 = 6,
    Finished = 7,
};

class Kelvane : public QDialog {
    Q_OBJECT

public:
    Kelvane(int options, QWidget* parent);
    ~Kelvane() override;

    ProgStage currentStage() const { return stage; }
    int optionWord() const { return options; }

public slots:
    void setStage(ProgStage newStage);
    void setProgress(int value);
    void updateLog(QString msg);

private slots:
    void clearLog();
    void onTimer();
    void onDeviceFound(QString serialNum, QString name, QString ip);
    void onC28LoaderFinished();
    void onARMLoaderFinished();
    void on_bFindDevices_clicked(bool);
    void on_deviceTable_cellClicked(int row, int column);
    void on_bStartProgramming_clicked(bool state);
    void on_bProgramC28_clicked(bool state);
    void on_bProgramARM_clicked(bool state);
    void on_bFinish_clicked(bool state);
    void on_ipEdit_textChanged(QString text);
    void on_bSetIP_clicked(bool state);
    void on_bExtBroadcast_clicked(bool state);

protected:
    // While a core is being programmed Esc does nothing and closing asks first: leaving
    // mid-run would abandon a half-written core.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Entry actions of the stages; false when the entry failed and already returned to SelectDevice.
    void enterSelectDevice();
    bool enterStartProgramming();
    bool enterProgrammingCore(Core core);
    void enterFinished();
    void applyEnabledState(ProgStage s);

    // The run's questions and news, on the GUI thread.
    WindowRun::Window runCallbacks(const ControllerAddress& address);
    // A run refused before its thread started, on record.
    void recordRefusal(const ControllerAddress& address, const std::string& cause);
    int selectFirmware(const QList<FirmwareInfo>& matches);
    void runReadyFor(Core core);
    void runCoreEnded(Core core, const CoreReport& report);
    void runEnded(const ProgrammingRun::Report& report);

    bool loadFirmwareCatalogue();
    bool coreBeingProgrammed() const;
    void showError(const QString& text);
    void showRunFailure(ProgrammingRun::Failure failure, int errorCode = 0);
    void setResult(QLabel* label, bool success);
    bool confirmAbandonRun();
    // In a finishing slot after a confirmed close: true when the run was stopped and the
    // application is ending; false when it had completed anyway (the window then closes).
    bool endAbandonedRun(int core);

    Ui::kelvaneClass ui;
    int options;
    QBrenlowDeviceFinder finder;
    ProgStage stage = SelectDevice;
    QTimer timer;
    QString deviceIp;
    QString deviceSerial, deviceName;   // when chosen from the device table
    QList<FirmwareInfo> firmwareList;
    bool portOpened = false;
    std::unique_ptr<WindowRun> run;   // the current run, from "Start programming" to the next device selection
    FirmwareInfo firmware;
    int coreError = 0;                // the error code of the core whose result is being shown
    bool abandoning = false;
};
