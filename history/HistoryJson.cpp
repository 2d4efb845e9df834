/*
 * Turns history records into JSON text and back. Writing goes straight into a string through a
 * small chained writer, while reading starts from an object Qt has already parsed. Both directions
 * must agree on member names and on null for absent facts, which come back as empty texts or empty
 * optionals. Reading insists on an id, both times, a known mode and a known result for each core,
 * and lets other members default.
 */
#include "history/HistoryJson.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace {

// A compact JSON object, written as its members come: texts escaped as JSON requires (quotation
// mark, backslash, control characters), numbers and truth values as they are, absent as null.
class JsonWriter {
public:
    JsonWriter& open(const char* key = nullptr)
    {
        name(key);
        text += '{';
        // The first member of the new object must not get a comma; name() clears the flag again.
        first = true;
        return *this;
    }
    JsonWriter& close()
    {
        text += '}';
        // The enclosing object now has at least this member, so whatever follows needs a comma,
        // even when the closed object was empty.
        first = false;
        return *this;
    }
    JsonWriter& string(const char* key, const std::string& value)
    {
        name(key);
        quoted(value);
        return *this;
    }
    // An empty text is absent.
    JsonWriter& optionalString(const char* key, const std::string& value)
    {
        return value.empty() ? null(key) : string(key, value);
    }
    JsonWriter& number(const char* key, int64_t value)
    {
        name(key);
        text += std::to_string(value);
        return *this;
    }
    JsonWriter& number(const char* key, const std::optional<int>& value)
    {
        return value ? number(key, int64_t(*value)) : null(key);
    }
    JsonWriter& seconds(const char* key, int64_t ms)
    {
        name(key);
        char digits[48];
        // Milliseconds become seconds with three decimals, so 1234 is written as 1.234 and nothing
        // is rounded away.
        std::snprintf(digits, sizeof digits, "%.3f", double(ms) / 1000.0);
        text += digits;
        return *this;
    }
    JsonWriter& boolean(const char* key, bool value)
    {
        name(key);
        text += value ? "true" : "false";
        return *this;
    }
    JsonWriter& null(const char* key)
    {
        name(key);
        text += "null";
        return *this;
    }
    std::string result() const { return text; }

private:
    // Every value passes through here first, which keeps the commas right. A null key is for the
    // outermost object, which has no name.
    void name(const char* key)
    {
        if (!first)
            text += ',';
        first = false;
        if (key) {
            quoted(key);
            text += ':';
        }
    }
    void quoted(const std::string& value)
    {
        // Texts come from our own code, as UTF-8; anything else is made valid the way Qt reads it.
        const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return (unsigned char)c < 0x80; });
        // The round trip through QString replaces invalid UTF-8 sequences; pure ASCII text skips
        // its cost.
        const std::string valid = ascii ? value : QString::fromStdString(value).toStdString();
        text += '"';
        for (char c : valid) {
            if (c == '"' || c == '\\') {
                text += '\\';
                text += c;
            } else if ((unsigned char)c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned((unsigned char)c));
                text += escaped;
            } else {
                text += c;
            }
        }
        text += '"';
    }

    std::string text;
    bool first = true;
};

void coreJson(JsonWriter& out, const char* key, const CoreRecord& core)
{
    out.open(key)
        .string("result", coreResultText(core.result))
        .number("deviceId", core.deviceId)
        .number("moduleId", core.moduleId)
        .optionalString("file", core.file)
        .optionalString("sha256", core.sha256);
    // Presence decides, not the value: a written count of 0 still gives an object. With neither
    // count present the whole member is null.
    if (core.sectorsWritten || core.sectorsSkipped)
        out.open("sectors")
            .number("erased", core.sectorsErased)
            .number("written", core.sectorsWritten)
            .number("skipped", core.sectorsSkipped)
            .number("verified", core.sectorsVerified)
            .close();
    else
        out.null("sectors");
    out.boolean("started", core.started).close();
}

// A missing, null or non-text member reads as empty, which undoes optionalString().
std::string textOf(const QJsonObject& o, const char* key)
{
    return o.value(key).toString().toStdString();
}

std::optional<int> numberOf(const QJsonObject& o, const char* key)
{
    // Null and missing members are not numbers, so both give an empty optional, while a stored 0
    // stays a 0.
    const QJsonValue v = o.value(key);
    return v.isDouble() ? std::optional<int>(v.toInt()) : std::nullopt;
}

bool coreFrom(const QJsonObject& o, CoreRecord& core, std::string& reason)
{
    // A missing core object arrives here empty, and its empty result text matches no known name,
    // so a record without both cores is refused.
    const std::optional<CoreResult> result = coreResultFromText(textOf(o, "result"));
    if (!result) {
        reason = "unknown core result '" + textOf(o, "result") + "'";
        return false;
    }
    core.result = *result;
    core.deviceId = numberOf(o, "deviceId");
    core.moduleId = numberOf(o, "moduleId");
    core.file = textOf(o, "file");
    core.sha256 = textOf(o, "sha256");
    // A null here converts to an empty object, which leaves all four counts absent.
    const QJsonObject sectors = o.value("sectors").toObject();
    core.sectorsErased = numberOf(sectors, "erased");
    core.sectorsWritten = numberOf(sectors, "written");
    core.sectorsSkipped = numberOf(sectors, "skipped");
    core.sectorsVerified = numberOf(sectors, "verified");
    core.started = o.value("started").toBool();
    return true;
}

}  // namespace

// Seconds and verified are derived from the record for readers of the JSON; recordFromJson()
// ignores them, so editing them in a line changes nothing.
std::string recordJsonText(const HistoryRecord& r)
{
    JsonWriter out;
    out.open()
        .string("id", r.id)
        .string("start", utcText(r.startMs))
        .string("end", utcText(r.endMs))
        .number("utcOffsetMinutes", int64_t(r.utcOffsetMinutes))
        .seconds("seconds", r.durationMs())
        .string("toolVersion", r.toolVersion)
        .string("computer", r.computer)
        .string("user", r.user)
        .string("controller", r.controller)
        .optionalString("serial", r.serial)
        .optionalString("name", r.name)
        .string("mode", modeText(r.mode));
    if (r.hasPackage())
        out.open("package")
            .string("info", r.packageInfo)
            .optionalString("file", r.packageFile)
            .optionalString("sha256", r.packageSha256)
            .optionalString("signer", r.signer)
            .close();
    else
        out.null("package");
    coreJson(out, "core1", r.core1);
    coreJson(out, "core2", r.core2);
    out.string("result", r.result)
        .boolean("verified", r.verified())
        .optionalString("cause", r.cause)
        .number("exitCode", int64_t(r.exitCode))
        .close();
    return out.result();
}

QJsonObject recordJson(const HistoryRecord& r)
{
    // Parsing the written text keeps a single definition of the format, at the price of a second
    // pass.
    return QJsonDocument::fromJson(QByteArray::fromStdString(recordJsonText(r))).object();
}

// Stops at the first member that fails and names it in reason, so a caller gets either a whole
// record or nothing.
std::optional<HistoryRecord> recordFromJson(const QJsonObject& o, std::string& reason)
{
    HistoryRecord r;
    r.id = textOf(o, "id");
    if (r.id.empty()) {
        reason = "no id";
        return std::nullopt;
    }
    const std::optional<int64_t> start = utcFromText(textOf(o, "start")), end = utcFromText(textOf(o, "end"));
    if (!start || !end) {
        reason = "no start or end time";
        return std::nullopt;
    }
    r.startMs = *start;
    r.endMs = *end;
    r.utcOffsetMinutes = o.value("utcOffsetMinutes").toInt();
    r.toolVersion = textOf(o, "toolVersion");
    r.computer = textOf(o, "computer");
    r.user = textOf(o, "user");
    r.controller = textOf(o, "controller");
    r.serial = textOf(o, "serial");
    r.name = textOf(o, "name");
    const std::optional<RunMode> mode = modeFromText(textOf(o, "mode"));
    if (!mode) {
        reason = "unknown mode '" + textOf(o, "mode") + "'";
        return std::nullopt;
    }
    r.mode = *mode;
    // A null package becomes an empty object and so leaves the four package texts empty.
    const QJsonObject package = o.value("package").toObject();
    r.packageInfo = textOf(package, "info");
    r.packageFile = textOf(package, "file");
    r.packageSha256 = textOf(package, "sha256");
    r.signer = textOf(package, "signer");
    // The second core is not read when the first fails, so reason tells of the first failure.
    if (!coreFrom(o.value("core1").toObject(), r.core1, reason) || !coreFrom(o.value("core2").toObject(), r.core2, reason))
        return std::nullopt;
    r.result = textOf(o, "result");
    r.cause = textOf(o, "cause");
    r.exitCode = o.value("exitCode").toInt();
    return r;
}
