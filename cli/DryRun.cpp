/*
 * Reports what a program or verify run would do for each target without starting any job. Each
 * target goes through preflightOf, the same decision the real run makes, and the outcome is
 * printed as text while the loop runs or gathered into one JSON document printed at the end. The
 * packages still in question are listed with the flash sectors their images touch, and with
 * history built in the last run on record is added. One exit code covers the whole list.
 */
#include "cli/DryRun.h"

#include "cli/JsonReport.h"
#include "cli/Preflight.h"
#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/FlashProcedure.h"
#include "programming/M3Loader.h"
#ifdef KELVANE_HISTORY
#include "cli/CliHistory.h"
#include "history/HistoryJson.h"
#endif

#include <QJsonArray>

#include <iostream>

namespace {

// A view of one core's part of a package. The file, hash and image are references into the
// FirmwareInfo, so a CoreImage must not outlive the package it was made from.
struct CoreImage {
    const char* name;
    const char* key;
    const QString& file;
    const QString& sha256;
    const std::shared_ptr<MemoryData>& image;
    const FlashLayout& layout;
};

// Pairs each image with the flash layout of its own loader, so that the text and JSON reports walk
// the cores alike and in the same order.
std::vector<CoreImage> coresOf(const FirmwareInfo& package)
{
    return {{"Core 1", "core1", package.c28File, package.c28Sha256, package.c28Image, C28Loader::layout()},
            {"Core 2", "core2", package.armFile, package.armSha256, package.armImage, M3Loader::layout()}};
}

std::string sectorText(const FlashLayout::Range& sector)
{
    return toHex(sector.first, 8) + ".." + toHex(sector.second, 8);
}

void printPackage(const FirmwareInfo& package, const std::string& indent)
{
    std::cout << indent << "package: " << package.info.toStdString() << "\n"
              << indent << "  file: " << (package.packageFile.isEmpty() ? "-" : package.packageFile.toStdString())
              << (package.packageSha256.isEmpty() ? "" : " SHA-256 " + package.packageSha256.toStdString()) << "\n"
              << indent << "  " << (package.signer.isEmpty() ? std::string("unsigned") : "signed by " + package.signer.toStdString())
              << "\n";
    for (const CoreImage& core : coresOf(package)) {
        // A core the package leaves out, or whose image was not loaded, has no sectors to work
        // out; the image is dereferenced just below.
        if (core.file.isEmpty() || !core.image)
            continue;
        std::cout << indent << "  " << core.name << ": " << core.file.toStdString()
                  << (core.sha256.isEmpty() ? "" : " SHA-256 " + core.sha256.toStdString()) << "\n";
        // Asks FlashProcedure which sectors count instead of working them out here, so the list
        // follows the programming code's own rule.
        const std::vector<FlashLayout::Range> sectors = FlashProcedure::comparedSectors(*core.image, core.layout);
        std::cout << indent << "    sectors a changed-only run compares (" << sectors.size() << "):";
        for (const FlashLayout::Range& sector : sectors)
            std::cout << " " << sectorText(sector);
        std::cout << "\n";
    }
}

// The shared package object plus a "sectors" object keyed by core. A core without an image has no
// key there, and "sectors" itself is present even when it is empty.
QJsonObject packageWithSectors(const FirmwareInfo& package)
{
    QJsonObject o = packageJson(package);
    QJsonObject sectors;
    for (const CoreImage& core : coresOf(package)) {
        if (core.file.isEmpty() || !core.image)
            continue;
        QJsonArray list;
        for (const FlashLayout::Range& sector : FlashProcedure::comparedSectors(*core.image, core.layout))
            list.append(QJsonObject{{"first", QString::fromStdString(toHex(sector.first, 8))},
                                    {"end", QString::fromStdString(toHex(sector.second, 8))}});
        sectors[core.key] = list;
    }
    o["sectors"] = sectors;
    return o;
}

}  // namespace

int printDryRun(const char* command, const std::vector<FleetTarget>& targets, const QList<FirmwareInfo>& offered,
                const FleetOptions& options)
{
    // One ambiguous target is enough to turn the code into ExitAmbiguous for the whole list; the
    // loop still goes on, so the remaining targets are reported too.
    int exitCode = ExitSuccess;
    QJsonArray controllers;
    for (const FleetTarget& target : targets) {
        const Preflight choice = preflightOf(target, offered, options);
        const bool ambiguous = choice.verdict == Preflight::Verdict::Ambiguous;
        if (ambiguous)
            exitCode = ExitAmbiguous;
        // What the run does: program or verify the one package; choose among several by the
        // identities its loaders report (--ask-loader, --all, --package N); or not start.
        const char* decision = ambiguous                       ? "not started: several packages fit"
                               : choice.candidates.size() == 1 ? command
                                                               : "choose by the loaders' identities";
        // Built in both output forms, although only the JSON report uses it; the text form prints
        // the same decision directly.
        QJsonObject entry{{"ip", QString::fromStdString(target.ip())},
                          {"name", QString::fromStdString(target.name)},
                          {"serial", QString::fromStdString(target.serial)},
                          {"decision", decision},
                          {"fromHistory", choice.fromHistory}};
        QJsonArray packages;
        for (const FirmwareInfo& package : choice.candidates)
            packages.append(packageWithSectors(package));
        entry["packages"] = packages;
        // Text is held back under --json, so that standard output carries nothing but the one
        // document printed at the end.
        if (!options.json) {
            std::cout << (target.name.empty() ? target.ip() : target.name + " (" + target.ip() + ")") << ": " << decision
                      << (choice.fromHistory ? " (the identities on record narrowed the choice)" : "") << "\n";
        }
#ifdef KELVANE_HISTORY
        const std::optional<HistoryRecord> last = lastRecord(target);
        // Null tells a reader that the history was looked up and holds no run for this target; in
        // a build without history the key is absent.
        entry["last"] = last ? QJsonValue(recordJson(*last)) : QJsonValue(QJsonValue::Null);
        if (!options.json) {
            if (last)
                std::cout << "  last run on record: " << localText(last->startMs, last->utcOffsetMinutes) << " "
                          << modeText(last->mode) << " " << last->result << ", "
                          << (last->hasPackage() ? last->packageInfo : std::string("no package")) << ", by "
                          << last->user << "@" << last->computer << "\n";
            else
                std::cout << "  no run on record\n";
        }
#endif
        if (!options.json)
            for (const FirmwareInfo& package : choice.candidates)
                printPackage(package, "  ");
        // Appended last because the array takes the entry as it is now: a key set on entry
        // afterwards would not reach the report.
        controllers.append(entry);
    }
    if (options.json) {
        printJsonReport(QJsonObject{{"command", command}, {"dryRun", true}, {"controllers", controllers}, {"exitCode", exitCode}});
    } else {
        std::cout << "Dry run: nothing was sent to any controller.\n";
    }
    return exitCode;
}
