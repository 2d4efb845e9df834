#include "ui/WindowHooks.h"

#include "ui/Kelvane.h"

#include <QtCore/QMetaObject>
#include <QtCore/QString>

std::atomic<Kelvane*> mainWindow{nullptr};

void postLogText(const std::string& text)
{
    Kelvane* window = mainWindow.load();
    if (!window)
        return;
    // The log may carry a NUL from a device text; the view shows what precedes it.
    const QString piece = QString::fromUtf8(text.c_str());
    QMetaObject::invokeMethod(window, "updateLog", Qt::AutoConnection, Q_ARG(QString, piece));
}

void postWindowProgress(int value)
{
    Kelvane* window = mainWindow.load();
    if (!window)
        return;
    QMetaObject::invokeMethod(window, "setProgress", Qt::AutoConnection, Q_ARG(int, value));
}
