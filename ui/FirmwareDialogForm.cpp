/*
 * Builds the firmware selection dialog in code: a group box with a list and two read-only name
 * fields, and an Ok/Cancel row below it. setupUi creates the widgets, then has retranslateUi fill
 * in the texts, and connects the buttons last. The widgets belong to the dialog through Qt's
 * parent chain, so the pointers kept in the form must not be deleted or used after the dialog is
 * gone.
 */
#include "ui/FirmwareDialogForm.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace Ui {

void QFirmwareDialog::setupUi(QDialog* dialog)
{
    // A name the caller has already set is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromUtf8("QFirmwareDialog"));
    dialog->resize(367, 331);
    dialog->setSizeGripEnabled(true);

    verticalLayout_3 = new QVBoxLayout(dialog);
    verticalLayout_3->setSpacing(6);
    verticalLayout_3->setContentsMargins(11, 11, 11, 11);
    verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));

    groupBox_2 = new QGroupBox(dialog);
    groupBox_2->setObjectName(QString::fromUtf8("groupBox_2"));
    gridLayout = new QGridLayout(groupBox_2);
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(11, 11, 11, 11);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));

    labelC28 = new QLabel(groupBox_2);
    labelC28->setObjectName(QString::fromUtf8("labelC28"));
    labelC28->setFrameShape(QFrame::NoFrame);
    labelC28->setFrameShadow(QFrame::Sunken);
    gridLayout->addWidget(labelC28, 1, 0, 1, 1);

    nameC28 = new QLineEdit(groupBox_2);
    nameC28->setObjectName(QString::fromUtf8("nameC28"));
    nameC28->setReadOnly(true);
    gridLayout->addWidget(nameC28, 1, 1, 1, 1);

    labelARM = new QLabel(groupBox_2);
    labelARM->setObjectName(QString::fromUtf8("labelARM"));
    labelARM->setFrameShape(QFrame::NoFrame);
    labelARM->setFrameShadow(QFrame::Sunken);
    gridLayout->addWidget(labelARM, 2, 0, 1, 1);

    nameARM = new QLineEdit(groupBox_2);
    nameARM->setObjectName(QString::fromUtf8("nameARM"));
    nameARM->setReadOnly(true);
    gridLayout->addWidget(nameARM, 2, 1, 1, 1);

    infoWidget = new QListWidget(groupBox_2);
    infoWidget->setObjectName(QString::fromUtf8("infoWidget"));
    infoWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    infoWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Reaches QListView's own isWrapping property by name, which has the same effect as
    // setWrapping(true).
    infoWidget->setProperty("isWrapping", QVariant(true));
    infoWidget->setWordWrap(true);
    // Added last but placed in row 0 across both columns, so the list appears above the two name
    // rows.
    gridLayout->addWidget(infoWidget, 0, 0, 1, 2);

    verticalLayout_3->addWidget(groupBox_2);

    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout_3->addWidget(buttonBox);

    // Must follow the creation of the widgets, because it dereferences the group box and both
    // labels.
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // Matches slots named on_<object>_<signal> against object names, so it has to run after the
    // names are set.
    QMetaObject::connectSlotsByName(dialog);
}

// Can be called again after a language change; it replaces the texts and leaves the widgets and
// connections alone.
void QFirmwareDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("QFirmwareDialog", "Select firmware"));
    // The padding spaces are part of the translation key, so a translation must use the same
    // source string.
    groupBox_2->setTitle(QCoreApplication::translate("QFirmwareDialog", "  Description  "));
    labelC28->setText(QCoreApplication::translate("QFirmwareDialog", "Core1 file name :"));
    labelARM->setText(QCoreApplication::translate("QFirmwareDialog", "Core2 file name :"));
}

}  // namespace Ui
