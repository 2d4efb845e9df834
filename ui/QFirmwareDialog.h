#pragma once
// Lets the operator choose one of the firmware packages that fit the connected device.

#include "images/FirmwareInfo.h"
#include "ui/FirmwareDialogForm.h"

#include <QtCore/QList>
#include <QtWidgets/QDialog>

class QListWidgetItem;

class QFirmwareDialog : public QDialog {
    Q_OBJECT

public:
    explicit QFirmwareDialog(QWidget* parent = nullptr);

    // False, with nothing listed, for an empty list; otherwise the first row becomes current.
    bool setFirmwareList(QList<FirmwareInfo> list);
    // The package of the current row; a default package when there is none.
    FirmwareInfo selectedFirmware() const;

private slots:
    void currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);

private:
    Ui::QFirmwareDialog ui;
};
