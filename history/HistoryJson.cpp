#include "history/HistoryJson.h"

#include <QJsonValue>

namespace {

QJsonValue text(const std::string& s)
{
    return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(s));
}

QJsonValue number(const std::optional<int>& n)
{
    return n ? QJsonValue(*n) : QJsonValue(QJsonValue::Null);
}

QJsonObject coreJson(const CoreRecord& core)
{
    return QJsonObject{{"result", coreResultText(core.result)},
                       {"deviceId", number(core.deviceId)},
                       {"moduleId", number(core.moduleId)},
                       {"file", text(core.file)},
                       {"sha256", text(core.sha256)},
                       {"sectors", core.sectorsWritten || core.sectorsSkipped
                                       ? QJsonValue(QJsonObject{{"erased", number(core.sectorsErased)},
                                                                {"written", number(core.sectorsWritten)},
                                                                {"skipped", number(core.sectorsSkipped)},
                                                                {"verified", number(core.sectorsVerified)}})
                                       : QJsonValue(QJsonValue::Null)},
                       {"started", core.started}};
}

std::string textOf(const QJsonObject& o, const char* key)
{
    return o.value(key).toString().toStdString();
}

std::optional<int> numberOf(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(key);
    return v.isDouble() ? std::optional<int>(v.toInt()) : std::nullopt;
}

bool coreFrom(const QJsonObject& o, CoreRecord& core, std::string& reason)
{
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
    const QJsonObject sectors = o.value("sectors").toObject();
    core.sectorsErased = numberOf(sectors, "erased");
    core.sectorsWritten = numberOf(sectors, "written");
    core.sectorsSkipped = numberOf(sectors, "skipped");
    core.sectorsVerified = numberOf(sectors, "verified");
    core.started = o.value("started").toBool();
    return true;
}

}  // namespace

QJsonObject recordJson(const HistoryRecord& r)
{
    return QJsonObject{{"id", QString::fromStdString(r.id)},
                       {"start", QString::fromStdString(utcText(r.startMs))},
                       {"end", QString::fromStdString(utcText(r.endMs))},
                       {"utcOffsetMinutes", r.utcOffsetMinutes},
                       {"seconds", double(r.durationMs()) / 1000.0},
                       {"toolVersion", QString::fromStdString(r.toolVersion)},
                       {"computer", QString::fromStdString(r.computer)},
                       {"user", QString::fromStdString(r.user)},
                       {"controller", QString::fromStdString(r.controller)},
                       {"serial", text(r.serial)},
                       {"name", text(r.name)},
                       {"mode", modeText(r.mode)},
                       {"package", r.hasPackage() ? QJsonValue(QJsonObject{{"info", QString::fromStdString(r.packageInfo)},
                                                                           {"file", text(r.packageFile)},
                                                                           {"sha256", text(r.packageSha256)},
                                                                           {"signer", text(r.signer)}})
                                                  : QJsonValue(QJsonValue::Null)},
                       {"core1", coreJson(r.core1)},
                       {"core2", coreJson(r.core2)},
                       {"result", QString::fromStdString(r.result)},
                       {"verified", r.verified()},
                       {"cause", text(r.cause)},
                       {"exitCode", r.exitCode}};
}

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
    const QJsonObject package = o.value("package").toObject();
    r.packageInfo = textOf(package, "info");
    r.packageFile = textOf(package, "file");
    r.packageSha256 = textOf(package, "sha256");
    r.signer = textOf(package, "signer");
    if (!coreFrom(o.value("core1").toObject(), r.core1, reason) || !coreFrom(o.value("core2").toObject(), r.core2, reason))
        return std::nullopt;
    r.result = textOf(o, "result");
    r.cause = textOf(o, "cause");
    r.exitCode = o.value("exitCode").toInt();
    return r;
}
