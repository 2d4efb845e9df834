/*
 * Reads, extends and rewrites a journal of one JSON record per line, opening the file anew in each
 * call so that the path is the only state. Reading sorts lines into parsed records and raw
 * leftovers; once the records are stored elsewhere, the leftovers can go back through keepOnly()
 * unchanged. Appending adds to the end, while keepOnly() replaces the whole file.
 */
#include "history/HistoryJournal.h"

#include "history/HistoryJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

QString HistoryJournal::defaultPath()
{
    // GenericDataLocation + our folder: AppLocalDataLocation would need an application name set
    // before every use, and the CLI's and the window's journals must be the one file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvane/history-journal.jsonl");
}

bool HistoryJournal::read(Contents& contents, std::string& reason) const
{
    // Cleared first, so a missing journal gives success with empty contents and old results never
    // mix in.
    contents = {};
    QFile file(path_);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        reason = path_.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        std::string why;
        std::optional<HistoryRecord> record;
        if (error.error == QJsonParseError::NoError && document.isObject())
            record = recordFromJson(document.object(), why);
        // A last line without its newline gets one here, because keepOnly() writes lines back to
        // back and would otherwise join it to the next.
        if (record)
            contents.records.push_back(std::move(*record));
        else
            contents.unreadable.push_back(line.endsWith('\n') ? line : line + '\n');
    }
    return true;
}

bool HistoryJournal::append(const std::vector<HistoryRecord>& records, std::string& reason) const
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        reason = path_.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    // A line cut off by an earlier crash must not swallow the first new record.
    if (file.size() > 0) {
        // The append handle is write-only, so a second one reads the last byte. A file ending in
        // {"id":"a gets a newline, and that fragment stays a separate unreadable line.
        QFile tail(path_);
        if (tail.open(QIODevice::ReadOnly) && tail.seek(tail.size() - 1) && tail.read(1) != "\n")
            file.write("\n");
    }
    QByteArray lines;
    for (const HistoryRecord& record : records)
        lines += QByteArray::fromStdString(recordJsonText(record)) + '\n';
    // The flush brings out errors that buffering would hide until the file closes, after success
    // was reported.
    if (file.write(lines) != lines.size() || !file.flush()) {
        reason = path_.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

bool HistoryJournal::keepOnly(const std::vector<QByteArray>& lines, std::string& reason) const
{
    if (lines.empty()) {
        if (!QFile::exists(path_) || QFile::remove(path_))
            return true;
        reason = path_.toStdString() + ": cannot be removed";
        return false;
    }
    // The new text goes to a temporary file that replaces the journal only on commit(), so a
    // failure leaves the old lines intact. Write errors are remembered and make commit() fail,
    // hence no check in the loop.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        reason = path_.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    for (const QByteArray& line : lines)
        file.write(line);
    if (!file.commit()) {
        reason = path_.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}
