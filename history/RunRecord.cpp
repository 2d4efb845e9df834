#include "history/RunRecord.h"

#include "log/Version.h"

#include <QSysInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

CoreResult resultOf(CoreOutcome outcome)
{
    switch (outcome) {
    case CoreOutcome::NotRun:
        return CoreResult::NotRun;
    case CoreOutcome::Written:
        return CoreResult::Written;
    case CoreOutcome::Skipped:
        return CoreResult::Skipped;
    case CoreOutcome::Stopped:
        return CoreResult::Stopped;
    case CoreOutcome::Failed:
        return CoreResult::Failed;
    }
    return CoreResult::NotRun;
}

CoreRecord coreRecord(const CoreReport& report, const std::optional<DeviceInfo>& identity, const QString& file,
                      const QString& sha256)
{
    CoreRecord core;
    core.result = resultOf(report.outcome);
    if (identity) {
        core.deviceId = identity->devId;
        core.moduleId = identity->modId;
    }
    core.file = file.toStdString();
    core.sha256 = sha256.toStdString();
    if (report.sectors) {
        // An erase went to every sector verified and to every one left erased or incomplete.
        core.sectorsErased = report.sectors->verified + int(report.sectors->leftErased.size());
        core.sectorsWritten = report.sectors->written;
        core.sectorsSkipped = report.sectors->skipped;
        core.sectorsVerified = report.sectors->verified;
    }
    core.started = report.started;
    return core;
}

}  // namespace

std::string computerName()
{
    return QSysInfo::machineHostName().toStdString();
}

std::string userName()
{
    // The account the system says runs us; the environment's names are the fallback only.
#ifdef _WIN32
    wchar_t name[257];
    DWORD size = sizeof name / sizeof name[0];
    if (GetUserNameW(name, &size) && size > 1)
        return QString::fromWCharArray(name, int(size - 1)).toStdString();
#else
    if (const passwd* entry = getpwuid(geteuid()))
        return entry->pw_name;
#endif
    for (const char* variable : {"USER", "LOGNAME", "USERNAME"})
        if (const QString name = qEnvironmentVariable(variable); !name.isEmpty())
            return name.toStdString();
    return {};
}

HistoryRecord runRecord(const RunFacts& facts, const std::string& cause)
{
    HistoryRecord record;
    record.id = newRecordId();
    record.startMs = facts.startMs;
    record.endMs = facts.endMs;
    record.utcOffsetMinutes = localUtcOffsetMinutes();
    record.toolVersion = programVersion();
    record.computer = computerName();
    record.user = userName();
    record.controller = facts.controller;
    record.serial = facts.serial;
    record.name = facts.name;
    record.mode = facts.mode;
    record.result = facts.result;
    record.cause = cause;
    record.exitCode = facts.exitCode;
    return record;
}

HistoryRecord runRecord(const ProgrammingRun::Report& report, const RunFacts& facts)
{
    std::string cause = report.cause;
    if (cause.empty() && report.failure != ProgrammingRun::Failure::None)
        cause = !report.reason.empty() ? report.reason : ProgrammingRun::failureText(report.failure, report.errorCode);
    HistoryRecord record = runRecord(facts, cause);
    const FirmwareInfo& package = report.package;
    const bool chosen = !package.info.isEmpty() || package.armImage || package.c28Image;
    if (chosen) {
        record.packageInfo = package.info.toStdString();
        record.packageFile = package.packageFile.toStdString();
        record.packageSha256 = package.packageSha256.toStdString();
        record.signer = package.signer.isEmpty() ? "unsigned" : package.signer.toStdString();
    }
    record.core1 = coreRecord(report.core1, report.c28Identity, chosen ? package.c28File : QString(),
                              chosen ? package.c28Sha256 : QString());
    record.core2 = coreRecord(report.core2, report.armIdentity, chosen ? package.armFile : QString(),
                              chosen ? package.armSha256 : QString());
    return record;
}
