#include "history/HistoryRecord.h"

#include <QDateTime>
#include <QTimeZone>
#include <QUuid>

#include <cstdlib>

namespace {

struct ModeName {
    RunMode mode;
    const char* text;
};
const ModeName modeNames[] = {
    {RunMode::Program, "program"}, {RunMode::ChangedOnly, "changed-only"}, {RunMode::Verify, "verify"}};

struct CoreResultName {
    CoreResult result;
    const char* text;
};
const CoreResultName coreResultNames[] = {{CoreResult::NotRun, "not run"},
                                          {CoreResult::Written, "written"},
                                          {CoreResult::Skipped, "skipped"},
                                          {CoreResult::Stopped, "stopped"},
                                          {CoreResult::Failed, "failed"}};

}  // namespace

const char* modeText(RunMode mode)
{
    for (const ModeName& m : modeNames)
        if (m.mode == mode)
            return m.text;
    return "";
}

const char* coreResultText(CoreResult result)
{
    for (const CoreResultName& r : coreResultNames)
        if (r.result == result)
            return r.text;
    return "";
}

std::optional<RunMode> modeFromText(const std::string& text)
{
    for (const ModeName& m : modeNames)
        if (text == m.text)
            return m.mode;
    return std::nullopt;
}

std::optional<CoreResult> coreResultFromText(const std::string& text)
{
    for (const CoreResultName& r : coreResultNames)
        if (text == r.text)
            return r.result;
    return std::nullopt;
}

std::string newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

int64_t nowUtcMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int localUtcOffsetMinutes()
{
    return QDateTime::currentDateTime().offsetFromUtc() / 60;
}

std::string utcText(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::optional<int64_t> utcFromText(const std::string& text)
{
    const QString t = QString::fromStdString(text);
    QDateTime time = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!time.isValid()) {
        const QDate date = QDate::fromString(t, Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        time = QDateTime(date, QTime(0, 0), Qt::UTC);
    }
    // A time without a zone is taken as UTC, as the history writes every time.
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toMSecsSinceEpoch();
}

std::string localText(int64_t ms, int offsetMinutes)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offsetMinutes * 60);
    const int a = std::abs(offsetMinutes);
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + (offsetMinutes < 0 ? " -" : " +") +
           QStringLiteral("%1:%2").arg(a / 60, 2, 10, QLatin1Char('0')).arg(a % 60, 2, 10, QLatin1Char('0')).toStdString();
}
