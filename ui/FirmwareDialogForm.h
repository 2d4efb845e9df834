#pragma once
// The firmware selection dialog's widget tree, laid out as a Designer form would be;
// translation context "QFirmwareDialog".

#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QVBoxLayout>

namespace Ui {

class QFirmwareDialog {
public:
    QVBoxLayout* verticalLayout_3 = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QLabel* labelC28 = nullptr;
    QLineEdit* nameC28 = nullptr;
    QLabel* labelARM = nullptr;
    QLineEdit* nameARM = nullptr;
    QListWidget* infoWidget = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui
