#pragma once
// Helpers for driving the real window: answering modal boxes from a timer (they run their
// own event loops), and running device simulators as separate processes.

#include "tests/support/Simulator.h"
#include "ui/Kelvane.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>

#include <functional>
#include <memory>

// Watches for modal windows while the test waits (also inside nested event loops):
// message boxes are recorded and closed with their only button, other dialogs are
// handed to onDialog.
class ModalWatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        ProgStage stageWhileOpen;
    };

    explicit ModalWatcher(Kelvane* window = nullptr)
        : window(window)
    {
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [this] { check(); });
        poll.start();
    }

    std::function<void(QDialog*)> onDialog;
    // The button clicked on a box that offers it (a question); other boxes with several
    // buttons are rejected.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    QList<Box> boxes;

    QStringList texts() const
    {
        QStringList list;
        for (const Box& box : boxes)
            list << box.text;
        return list;
    }

private:
    void check()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || handling)
            return;
        handling = true;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.append({box->windowTitle(), box->text(), box->icon(),
                          window ? window->currentStage() : SelectDevice});
            QList<QAbstractButton*> buttons = box->buttons();
            if (buttons.size() == 1)
                QTest::mouseClick(buttons.first(), Qt::LeftButton);
            else if (QAbstractButton* chosen = box->button(answer))
                QTest::mouseClick(chosen, Qt::LeftButton);
            else
                box->reject();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            if (onDialog)
                onDialog(dialog);
            else
                dialog->reject();
        }
        handling = false;
    }

    Kelvane* window;
    QTimer poll;
    bool handling = false;
};

template <typename T>
T* findWidget(QWidget* window, const char* name)
{
    return window->findChild<T*>(QString::fromLatin1(name));
}
