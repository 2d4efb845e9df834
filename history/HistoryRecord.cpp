/*
 * Holds the fixed texts for modes and core results, makes record ids, and converts times. Times
 * are milliseconds since 1970 in UTC, and formatting splits them into whole seconds for the
 * calendar and a remainder for the fraction. The texts are what the JSON form stores, so changing
 * one makes older records unreadable.
 */
#include "history/HistoryRecord.h"

#include <QDateTime>
#include <QTimeZone>
#include <QUuid>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct ModeName {
    RunMode mode;
    const char* text;
};
// Both directions search this table. A mode without a row would be written as an empty text, which
// modeFromText() then refuses.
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
    // The offset in force at the moment of the call, daylight saving included, in whole minutes
    // and positive east of UTC.
    return QDateTime::currentDateTime().offsetFromUtc() / 60;
}

namespace {

// Calendar fields of a UTC time in milliseconds; std's, as a long history formats many of them.
std::tm calendarOf(int64_t ms)
{
    // Division truncates toward zero, so times before 1970 are shifted to round down: -1 ms gives
    // second -1, not 0.
    const std::time_t seconds = std::time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm fields{};
#ifdef _WIN32
    gmtime_s(&fields, &seconds);
#else
    gmtime_r(&seconds, &fields);
#endif
    return fields;
}

int milliseconds(int64_t ms)
{
    // Keeps the remainder in 0 to 999 to match that rounding: -1 gives 999, so utcText(-1) ends in
    // 23:59:59.999Z.
    return int(((ms % 1000) + 1000) % 1000);
}

}  // namespace

std::string utcText(int64_t ms)
{
    const std::tm t = calendarOf(ms);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, milliseconds(ms));
    return text;
}

std::optional<int64_t> utcFromText(const std::string& text)
{
    const QString t = QString::fromStdString(text);
    QDateTime time = QDateTime::fromString(t, Qt::ISODateWithMs);
    // Text that is no full time is tried as a bare date, which means midnight UTC.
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
    // Shifting the instant and formatting it as UTC gives the wall clock at the given offset,
    // whatever this computer's zone: 0 with 330 gives 05:30:00 +05:30.
    const std::tm t = calendarOf(ms + int64_t(offsetMinutes) * 60000);
    // The sign is printed separately, so -90 becomes -01:30; dividing the negative value would put
    // a second minus in the minutes.
    const int a = std::abs(offsetMinutes);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
    return text;
}
