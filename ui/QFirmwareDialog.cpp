/*
 * Lists firmware packages with a copy of each stored in its own row, and reads that copy back from
 * the current row, both to show the two file names and to answer the caller.
 */
#include "ui/QFirmwareDialog.h"

#include <QtCore/QVariant>

QFirmwareDialog::QFirmwareDialog(QWidget* parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    // Connected before any row exists, so that setCurrentRow(0) in setFirmwareList already fills
    // in the file names.
    connect(ui.infoWidget, &QListWidget::currentItemChanged, this, &QFirmwareDialog::currentItemChanged);
}

bool QFirmwareDialog::setFirmwareList(QList<FirmwareInfo> list)
{
    if (list.isEmpty())
        return false;
    for (const FirmwareInfo& package : list) {
        auto* item = new QListWidgetItem(package.info);
        item->setData(Qt::UserRole, QVariant::fromValue(package));
        ui.infoWidget->insertItem(ui.infoWidget->count(), item);
    }
    ui.infoWidget->setCurrentRow(0);
    return true;
}

FirmwareInfo QFirmwareDialog::selectedFirmware() const
{
    const QListWidgetItem* item = ui.infoWidget->currentItem();
    if (!item)
        return FirmwareInfo();
    return item->data(Qt::UserRole).value<FirmwareInfo>();
}

void QFirmwareDialog::currentItemChanged(QListWidgetItem* current, QListWidgetItem* /*previous*/)
{
    if (!current)
        return;
    const FirmwareInfo package = selectedFirmware();
    ui.nameC28->setText(package.c28File);
    ui.nameARM->setText(package.armFile);
}
