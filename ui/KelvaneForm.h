#pragma once
// The main window's widget tree, laid out as a Designer form would be: built once by
// setupUi, labelled by retranslateUi in the translation context "kelvaneClass".

#include <QtWidgets/QAction>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace Ui {

// Non-owning pointers: the widgets belong to the window through Qt's parent-child tree.
class kelvaneClass {
public:
    QAction* actionClear = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* frame = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QGroupBox* groupBox_2 = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QPushButton* bExtBroadcast = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QLabel* selectedDevice = nullptr;
    QTableWidget* deviceTable = nullptr;
    QFrame* line = nullptr;
    QWidget* widget = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* label_2 = nullptr;
    QLineEdit* ipEdit = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QPushButton* bSetIP = nullptr;
    QPushButton* bFindDevices = nullptr;
    QGroupBox* groupBox_3 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QProgressBar* pbC28Progress = nullptr;
    QProgressBar* pbARMProgress = nullptr;
    QPushButton* bProgramC28 = nullptr;
    QLabel* programResult2 = nullptr;
    QProgressBar* pbStartProgress = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QPushButton* bFinish = nullptr;
    QPushButton* bStartProgramming = nullptr;
    QPushButton* bProgramARM = nullptr;
    QLabel* programResult1 = nullptr;
    QGroupBox* groupBox = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QTextEdit* logView = nullptr;

    void setupUi(QDialog* window);
    void retranslateUi(QDialog* window);
};

}  // namespace Ui
