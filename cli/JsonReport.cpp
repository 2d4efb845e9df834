/*
 * Stamps the program version into its copy of the report and prints it as JSON.
 */
#include "cli/JsonReport.h"

#include "log/Version.h"

#include <QJsonDocument>

#include <iostream>

void printJsonReport(QJsonObject document)
{
    document["version"] = QString::fromLatin1(programVersion());
    std::cout << QJsonDocument(document).toJson().toStdString();
}
