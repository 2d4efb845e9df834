#pragma once
// What the kelvane-cli tests share: a firmware catalogue written as one zip archive, and the
// requests a simulator's loaders were sent, read from its journal.

#include "tests/programming/SimHarness.h"
#include "wire/WireContract.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <algorithm>
#include <string>
#include <vector>

namespace clitest {

struct Package {
    QString info;
    QString armFile, c28File;
    const simtest::TestImage* arm = nullptr;
    const simtest::TestImage* c28 = nullptr;
    std::string armText = {};   // the Core 2 file as written, instead of arm's
};

// `workDir`/firmware/`archive`: a description (packages.xml) and the HEX files of the packages.
inline void writeFirmwareZip(const QString& workDir, const std::vector<Package>& packages,
                             const QString& archive = QStringLiteral("firmware.zip"))
{
    QDir(workDir).mkpath("firmware");
    QuaZip zip(workDir + "/firmware/" + archive);
    ASSERT_TRUE(zip.open(QuaZip::mdCreate));
    auto add = [&zip](const QString& name, const QByteArray& bytes) {
        QuaZipFile file(&zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
        file.write(bytes);
        file.close();
    };
    QByteArray xml = "<?xml version=\"1.0\"?>\n<root>\n";
    for (const Package& p : packages) {
        xml += "  <firmware info=\"" + p.info.toUtf8() + "\"";
        if (p.arm || !p.armText.empty()) {
            xml += " ARM=\"" + p.armFile.toUtf8() + "\"";
            add(p.armFile, QByteArray::fromStdString(p.armText.empty() ? p.arm->hexText() : p.armText));
        }
        if (p.c28) {
            xml += " C28=\"" + p.c28File.toUtf8() + "\"";
            add(p.c28File, QByteArray::fromStdString(p.c28->hexText()));
        }
        xml += "/>\n";
    }
    add("packages.xml", xml + "</root>\n");
    zip.close();
}

// What the simulator's loaders were sent, in order: each request as its journal decodes it.
inline std::vector<std::string> loaderRequests(const QString& journalPath)
{
    std::vector<std::string> requests;
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return requests;
    while (!file.atEnd()) {
        const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
        if (entry["port"].toInt() == wire::loaderPort && entry["dir"].toString() == "in")
            requests.push_back(entry["decoded"].toString().toStdString());
    }
    return requests;
}

inline size_t countOf(const std::vector<std::string>& requests, const std::string& command)
{
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const std::string& r) { return r.find(command) != std::string::npos; }));
}

// The exchanges of a command: a copy sent right after the same request is that exchange's repeat
// (a busy host may find an answer late and ask again), not a second command.
inline size_t exchangesOf(const std::vector<std::string>& requests, const std::string& command)
{
    size_t count = 0;
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i].find(command) != std::string::npos && (i == 0 || requests[i] != requests[i - 1]))
            ++count;
    return count;
}

}  // namespace clitest
