/*
 * Creates the widgets of the main window, arranges them in nested layouts and gives them their
 * texts. setupUi works in a fixed order: the widgets, then the tab order, then retranslateUi,
 * which uses the stored pointers, and last the connection of slots by name. That last step pairs
 * an object name such as bFinish with the window's slot on_bFinish_clicked, so renaming either one
 * breaks the button without a compile error. The address field gets its width from its font and
 * the widget style, while the other sizes given here are constants.
 */
#include "ui/KelvaneForm.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QFont>
#include <QtGui/QIcon>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>

#include <algorithm>

namespace {

// 92 pixels hold a whole address in the small dialog font the form was drawn for; in larger
// fonts (Segoe UI, DejaVu Sans) the field would scroll its first digits out of sight.
int addressFieldWidth(const QLineEdit& edit)
{
    constexpr int drawnWidth = 92;
    constexpr int lineEditMargin = 2;  // QLineEdit's own space either side of the text
    const QMargins text = edit.textMargins();
    // Three digits in each group, so a full address fits when the font's digits are equally wide.
    // The text is this literal rather than the field's input mask, because the mask is not set
    // until retranslateUi runs.
    const int content = edit.fontMetrics().horizontalAdvance(QStringLiteral("000.000.000.000")) +
                        2 * lineEditMargin + text.left() + text.right() + 1;  // + the cursor
    // What the style's frame takes of a field of any width.
    QStyleOptionFrame option;
    // Copies the field's state, palette and font metrics, so that the style answers for this
    // widget. It also sets option.rect, so the rectangle for the measurement has to be assigned
    // afterwards.
    option.initFrom(&edit);
    option.lineWidth = edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit);
    option.rect = QRect(0, 0, 200, 30);
    // Both sides together: if the style leaves 196 of the 200 pixels for the contents, the frame
    // is 4.
    const int frame = option.rect.width() - edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit).width();
    // With no text margins, a pattern 105 pixels wide gives a content of 105 + 4 + 1 = 110, and a
    // frame of 4 makes 114. A pattern of 80 gives only 89, so the field keeps the 92.
    return std::max(drawnWidth, content + frame);
}

}  // namespace

namespace Ui {

void kelvaneClass::setupUi(QDialog* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QString::fromUtf8("kelvaneClass"));
    window->resize(725, 602);
    // A right click on the window itself emits customContextMenuRequested instead of opening a
    // menu.
    window->setContextMenuPolicy(Qt::CustomContextMenu);
    QIcon icon;
    icon.addFile(QString::fromUtf8(":/kelvane/brenlow_icons/brenlow128.png"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);
    window->setSizeGripEnabled(true);

    actionClear = new QAction(window);
    actionClear->setObjectName(QString::fromUtf8("actionClear"));

    // Installs itself on the window, which must not have a layout yet: Qt refuses a second one.
    verticalLayout = new QVBoxLayout(window);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));

    frame = new QFrame(window);
    frame->setObjectName(QString::fromUtf8("frame"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setLineWidth(2);
    horizontalLayout = new QHBoxLayout(frame);
    horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));

    groupBox_2 = new QGroupBox(frame);
    groupBox_2->setObjectName(QString::fromUtf8("groupBox_2"));
    gridLayout_2 = new QGridLayout(groupBox_2);
    gridLayout_2->setObjectName(QString::fromUtf8("gridLayout_2"));

    // The grid rows, not the order of creation, decide what is seen: row 0 holds this button and a
    // spacer, 1 the search button, 2 the selected device, 3 the table, 4 the line and 5 the manual
    // address.
    bExtBroadcast = new QPushButton(groupBox_2);
    bExtBroadcast->setObjectName(QString::fromUtf8("bExtBroadcast"));
    bExtBroadcast->setFocusPolicy(Qt::ClickFocus);
    gridLayout_2->addWidget(bExtBroadcast, 0, 0, 1, 1);

    horizontalSpacer = new QSpacerItem(312, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout_2->addItem(horizontalSpacer, 0, 1, 1, 1);

    selectedDevice = new QLabel(groupBox_2);
    selectedDevice->setObjectName(QString::fromUtf8("selectedDevice"));
    selectedDevice->setFrameShape(QFrame::Panel);
    // It shows a name a controller sent over the network: never interpret it as markup.
    selectedDevice->setTextFormat(Qt::PlainText);
    gridLayout_2->addWidget(selectedDevice, 2, 0, 1, 2);

    deviceTable = new QTableWidget(groupBox_2);
    if (deviceTable->columnCount() < 3)
        deviceTable->setColumnCount(3);
    // The columns must exist before their header items are set, and retranslateUi calls setText on
    // all three items without a null check, so none may be left out.
    deviceTable->setHorizontalHeaderItem(0, new QTableWidgetItem());
    deviceTable->setHorizontalHeaderItem(1, new QTableWidgetItem());
    deviceTable->setHorizontalHeaderItem(2, new QTableWidgetItem());
    deviceTable->setObjectName(QString::fromUtf8("deviceTable"));
    deviceTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    deviceTable->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    deviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    deviceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    deviceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    deviceTable->setWordWrap(false);
    // Three columns of 120 pixels need 360. The horizontal scroll bar is off, so in a narrower
    // table the rest is cut off.
    deviceTable->horizontalHeader()->setDefaultSectionSize(120);
    gridLayout_2->addWidget(deviceTable, 3, 0, 1, 2);

    line = new QFrame(groupBox_2);
    line->setObjectName(QString::fromUtf8("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    gridLayout_2->addWidget(line, 4, 0, 1, 2);

    widget = new QWidget(groupBox_2);
    widget->setObjectName(QString::fromUtf8("widget"));
    widget->setMaximumSize(QSize(16777215, 16777215));
    horizontalLayout_2 = new QHBoxLayout(widget);
    horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
    // A margin of -1 leaves the left and right sides to the style; only the top and bottom are
    // fixed at 1 pixel.
    horizontalLayout_2->setContentsMargins(-1, 1, -1, 1);

    label_2 = new QLabel(widget);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    horizontalLayout_2->addWidget(label_2);

    ipEdit = new QLineEdit(widget);
    ipEdit->setObjectName(QString::fromUtf8("ipEdit"));
    // As wide as an address, no narrower: the row's spacer gives way first.
    ipEdit->setFixedWidth(addressFieldWidth(*ipEdit));
    // Takes the focus by mouse only: Tab passes over this field, as it does over the other widgets
    // with this policy.
    ipEdit->setFocusPolicy(Qt::ClickFocus);
    horizontalLayout_2->addWidget(ipEdit);

    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);

    bSetIP = new QPushButton(widget);
    bSetIP->setObjectName(QString::fromUtf8("bSetIP"));
    bSetIP->setEnabled(false);
    bSetIP->setFocusPolicy(Qt::ClickFocus);
    horizontalLayout_2->addWidget(bSetIP);
    // Index 2 is the spacer, after the label and the field, so it takes the spare width and pushes
    // the button to the right edge. A new item placed before the spacer would shift this index.
    horizontalLayout_2->setStretch(2, 1);
    gridLayout_2->addWidget(widget, 5, 0, 1, 2);

    bFindDevices = new QPushButton(groupBox_2);
    bFindDevices->setObjectName(QString::fromUtf8("bFindDevices"));
    bFindDevices->setMinimumSize(QSize(0, 30));
    gridLayout_2->addWidget(bFindDevices, 1, 0, 1, 2);

    horizontalLayout->addWidget(groupBox_2);

    groupBox_3 = new QGroupBox(frame);
    groupBox_3->setObjectName(QString::fromUtf8("groupBox_3"));
    groupBox_3->setMinimumSize(QSize(200, 0));
    gridLayout = new QGridLayout(groupBox_3);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));

    // Again the rows give the order on screen: start button and bar in 1 and 2; button, bar and
    // result of Core 1 in 3 to 5, of Core 2 in 6 to 8; then the finish button in 9 and a spacer in
    // 10 that takes the spare height.
    pbC28Progress = new QProgressBar(groupBox_3);
    pbC28Progress->setObjectName(QString::fromUtf8("pbC28Progress"));
    pbC28Progress->setEnabled(false);
    // A new bar has no value yet; 0 gives it one. The range stays at Qt's default of 0 to 100,
    // which matches setProgress, where 100 means the phase is complete.
    pbC28Progress->setValue(0);
    gridLayout->addWidget(pbC28Progress, 4, 0, 1, 3);

    pbARMProgress = new QProgressBar(groupBox_3);
    pbARMProgress->setObjectName(QString::fromUtf8("pbARMProgress"));
    pbARMProgress->setEnabled(false);
    pbARMProgress->setValue(0);
    gridLayout->addWidget(pbARMProgress, 7, 0, 1, 3);

    bProgramC28 = new QPushButton(groupBox_3);
    bProgramC28->setObjectName(QString::fromUtf8("bProgramC28"));
    bProgramC28->setEnabled(false);
    bProgramC28->setCheckable(false);
    gridLayout->addWidget(bProgramC28, 3, 0, 1, 3);

    QFont resultFont;
    resultFont.setPointSize(12);

    programResult2 = new QLabel(groupBox_3);
    programResult2->setObjectName(QString::fromUtf8("programResult2"));
    programResult2->setFont(resultFont);
    programResult2->setFrameShape(QFrame::Panel);
    gridLayout->addWidget(programResult2, 8, 0, 1, 3);

    pbStartProgress = new QProgressBar(groupBox_3);
    pbStartProgress->setObjectName(QString::fromUtf8("pbStartProgress"));
    pbStartProgress->setEnabled(false);
    pbStartProgress->setValue(0);
    gridLayout->addWidget(pbStartProgress, 2, 0, 1, 3);

    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout->addItem(verticalSpacer, 10, 2, 1, 1);

    bFinish = new QPushButton(groupBox_3);
    bFinish->setObjectName(QString::fromUtf8("bFinish"));
    bFinish->setEnabled(false);
    gridLayout->addWidget(bFinish, 9, 0, 1, 3);

    bStartProgramming = new QPushButton(groupBox_3);
    bStartProgramming->setObjectName(QString::fromUtf8("bStartProgramming"));
    bStartProgramming->setEnabled(false);
    QSizePolicy startPolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    startPolicy.setHorizontalStretch(0);
    startPolicy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the button's own height-for-width flag is
    // carried over into the new one.
    startPolicy.setHeightForWidth(bStartProgramming->sizePolicy().hasHeightForWidth());
    bStartProgramming->setSizePolicy(startPolicy);
    bStartProgramming->setMinimumSize(QSize(0, 30));
    bStartProgramming->setCheckable(false);
    gridLayout->addWidget(bStartProgramming, 1, 0, 1, 3);

    bProgramARM = new QPushButton(groupBox_3);
    bProgramARM->setObjectName(QString::fromUtf8("bProgramARM"));
    bProgramARM->setEnabled(false);
    bProgramARM->setCheckable(false);
    gridLayout->addWidget(bProgramARM, 6, 0, 1, 3);

    programResult1 = new QLabel(groupBox_3);
    programResult1->setObjectName(QString::fromUtf8("programResult1"));
    programResult1->setFont(resultFont);
    programResult1->setFrameShape(QFrame::Panel);
    gridLayout->addWidget(programResult1, 5, 0, 1, 3);

    horizontalLayout->addWidget(groupBox_3);
    // The device group takes all the spare width when the window grows; the programming group has
    // no stretch.
    horizontalLayout->setStretch(0, 1);
    verticalLayout->addWidget(frame);

    groupBox = new QGroupBox(window);
    groupBox->setObjectName(QString::fromUtf8("groupBox"));
    verticalLayout_4 = new QVBoxLayout(groupBox);
    verticalLayout_4->setObjectName(QString::fromUtf8("verticalLayout_4"));
    logView = new QTextEdit(groupBox);
    logView->setObjectName(QString::fromUtf8("logView"));
    logView->setFocusPolicy(Qt::ClickFocus);
    // The menu lists the actions added to logView itself. actionClear is a child of the window,
    // and that alone does not put it here.
    logView->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Without this the document would keep undo steps for the text added to the log.
    logView->setUndoRedoEnabled(false);
    logView->setReadOnly(true);
    verticalLayout_4->addWidget(logView);
    verticalLayout->addWidget(groupBox);

    // Each call places its second widget right after its first, so the chain has to be built from
    // front to back. The last two, bSetIP and ipEdit, accept focus by click only, so Tab does not
    // stop at them.
    QWidget::setTabOrder(bFindDevices, deviceTable);
    QWidget::setTabOrder(deviceTable, bStartProgramming);
    QWidget::setTabOrder(bStartProgramming, bProgramC28);
    QWidget::setTabOrder(bProgramC28, bProgramARM);
    QWidget::setTabOrder(bProgramARM, bFinish);
    QWidget::setTabOrder(bFinish, bSetIP);
    QWidget::setTabOrder(bSetIP, ipEdit);

    retranslateUi(window);

    // Finds the window's children by object name, so they must all be created and named by now.
    // Coming after retranslateUi, it also keeps the setting of the input mask from reaching
    // on_ipEdit_textChanged during set-up.
    QMetaObject::connectSlotsByName(window);
}

// Needs the widgets from setupUi. It also writes the placeholders of selectedDevice and both
// result labels, so a later call would replace a device name or result on display.
void kelvaneClass::retranslateUi(QDialog* window)
{
    window->setWindowTitle(QCoreApplication::translate("kelvaneClass", "BrenlowFirmwareUpdate"));
    actionClear->setText(QCoreApplication::translate("kelvaneClass", "Clear"));
    groupBox_2->setTitle(QCoreApplication::translate("kelvaneClass", "  Devices  "));
    bExtBroadcast->setText(QCoreApplication::translate("kelvaneClass", "Enable extended broadcast"));
    bFindDevices->setText(QCoreApplication::translate("kelvaneClass", "Find devices"));
    selectedDevice->setText(QCoreApplication::translate("kelvaneClass", "<Select a device from the list>"));
    deviceTable->horizontalHeaderItem(0)->setText(QCoreApplication::translate("kelvaneClass", "Serial"));
    deviceTable->horizontalHeaderItem(1)->setText(QCoreApplication::translate("kelvaneClass", "Name"));
    deviceTable->horizontalHeaderItem(2)->setText(QCoreApplication::translate("kelvaneClass", "IP"));
    label_2->setText(QCoreApplication::translate("kelvaneClass", "..or enter the IP manually : "));
    // A 0 in the mask allows a digit but does not require one, and _ is shown for an empty place.
    // The mask does not limit the value: 999 can be typed, and the address is judged only when it
    // is parsed.
    ipEdit->setInputMask(QCoreApplication::translate("kelvaneClass", "000.000.000.000;_"));
    bSetIP->setText(QCoreApplication::translate("kelvaneClass", "Set this IP"));
    groupBox_3->setTitle(QCoreApplication::translate("kelvaneClass", "  Programming  "));
    bProgramC28->setText(QCoreApplication::translate("kelvaneClass", "Program the Core 1"));
    programResult2->setText(QCoreApplication::translate("kelvaneClass", "<Result>"));
    bFinish->setText(QCoreApplication::translate("kelvaneClass", "Finish"));
    bStartProgramming->setText(QCoreApplication::translate("kelvaneClass", "Start programming"));
    bProgramARM->setText(QCoreApplication::translate("kelvaneClass", "Program the Core 2"));
    programResult1->setText(QCoreApplication::translate("kelvaneClass", "<Result>"));
    groupBox->setTitle(QCoreApplication::translate("kelvaneClass", "  Log  "));
}

}  // namespace Ui
