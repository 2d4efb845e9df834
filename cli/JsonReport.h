#pragma once
// The one JSON document a command prints on standard output, with the version that made it.

#include <QJsonObject>

void printJsonReport(QJsonObject document);
