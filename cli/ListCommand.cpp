// kelvane-cli list [--nza]: the firmware catalogue as the window would load it.
#include "cli/CliCommand.h"
#include "cli/CommandLine.h"
#include "cli/JsonReport.h"

#include "images/FirmwareCatalogue.h"
#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/M3Loader.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <iostream>

namespace {

// A dash stands for a range without data, whose bounds are then not looked at.
std::string rangeText(const FlashProcedure::Bounds& bounds)
{
    if (!bounds.any)
        return "-";
    return toHex(bounds.first, 8) + ".." + toHex(bounds.end, 8);
}

// A run loads RAM data only for an image without any flash data.
bool ramNotWritten(const FlashProcedure::Extent& extent)
{
    return extent.flash.any && extent.ram.any;
}

// Prints one core's part of a package: the file, a line of facts about its image, then a line for
// each point the operator should know before programming. A core without a file gets a dash, and
// its image is not touched.
void printImage(const char* core, const QString& file, const std::shared_ptr<MemoryData>& image,
                const FlashLayout& layout)
{
    std::cout << "  " << core << ": ";
    if (file.isEmpty()) {
        std::cout << "-\n";
        return;
    }
    std::cout << file.toStdString() << "\n";
    const uint16_t identity = image->identity();
    const FlashProcedure::Extent extent = FlashProcedure::imageExtent(*image, layout);
    // The identity's low byte is the id and its high byte the mod, both printed in decimal: 0x0305
    // gives id=5 mod=3.
    std::cout << "    id=" << (identity & 0xFF) << " mod=" << (identity >> 8) << "  flash "
              << rangeText(extent.flash) << "  RAM " << rangeText(extent.ram) << "  "
              << (image->hasStartAddress() ? "start " + toHex(image->startAddress(), 8) : std::string("no start address"))
              << "\n";
    // Data that the core's layout places in neither flash nor RAM is listed range by range, so
    // that each stray block can be found in the HEX file.
    for (const auto& outside : extent.outside)
        std::cout << "    outside flash and RAM: " << toHex(outside.first, 8) << ".." << toHex(outside.second, 8)
                  << "\n";
    if (ramNotWritten(extent))
        std::cout << "    RAM data " << rangeText(extent.ram) << ": not written (an image with flash data is written to flash only)\n";
    if (!image->hasStartAddress())
        std::cout << "    no start address (no start record): the core is not started after programming\n";
    // The count is also the condition, so an image that leaves protected ranges alone prints no
    // line.
    if (const uint64_t skipped = FlashProcedure::protectedBytes(*image, layout))
        std::cout << "    " << skipped << " bytes in protected ranges: not written\n";
    // Asked only of an image with flash data; one that is loaded into RAM alone gets no warning
    // about power-up.
    if (extent.flash.any && !FlashProcedure::hasResetVector(*image, layout))
        std::cout << "    no reset vector: the core will not start on its own at power-up\n";
}

// Addresses go into the JSON as strings from the same toHex call as the printed listing, so both
// outputs write an address alike.
QString hex(uint32_t value)
{
    return QString::fromStdString(toHex(value, 8));
}

// Null tells a reader of the JSON that there is no data, which a range with zero bounds would
// leave open.
QJsonValue boundsJson(const FlashProcedure::Bounds& bounds)
{
    if (!bounds.any)
        return QJsonValue::Null;
    return QJsonObject{{"first", hex(bounds.first)}, {"end", hex(bounds.end)}};
}

// The JSON counterpart of printImage, built from the same extent and identity. The whole value is
// null when the package has no file or no loaded image for the core, so a reader must test for
// that before looking at the fields.
QJsonValue imageJson(const QString& file, const std::shared_ptr<MemoryData>& image, const FlashLayout& layout)
{
    if (file.isEmpty() || !image)
        return QJsonValue::Null;
    const uint16_t identity = image->identity();
    const FlashProcedure::Extent extent = FlashProcedure::imageExtent(*image, layout);
    QJsonArray outside;
    for (const auto& range : extent.outside)
        outside.append(QJsonObject{{"first", hex(range.first)}, {"end", hex(range.second)}});
    // Without a start address the core is not started after a run, and without flash data or a
    // reset vector nothing the run writes starts it at power-up.
    const bool startsAtPowerUp =
        image->hasStartAddress() && extent.flash.any && FlashProcedure::hasResetVector(*image, layout);
    // id and mod are split as in the printed listing but stay numbers. ramNotWritten repeats the
    // RAM range only when flash data is there too: a "ram" range beside a null "ramNotWritten" is
    // RAM data that a run does load. The protected byte count is cast because QJsonValue takes
    // signed 64-bit integers, not unsigned ones.
    return QJsonObject{{"file", file},
                       {"id", identity & 0xFF},
                       {"mod", identity >> 8},
                       {"flash", boundsJson(extent.flash)},
                       {"ram", boundsJson(extent.ram)},
                       {"ramNotWritten", ramNotWritten(extent) ? boundsJson(extent.ram) : QJsonValue::Null},
                       {"start", image->hasStartAddress() ? QJsonValue(hex(image->startAddress())) : QJsonValue::Null},
                       {"outside", outside},
                       {"protectedBytes", static_cast<qint64>(FlashProcedure::protectedBytes(*image, layout))},
                       {"startsAtPowerUp", startsAtPowerUp}};
}

// Null while no key is trusted and packages go unchecked.
QJsonValue signerJson(const FirmwareInfo& package)
{
    // Both branches are made QJsonValue so that the conditional has one type.
    return package.signer.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(package.signer);
}

const char listUsage[] = "list [--nza] [--json]";
const char listHelp[] =
    "list [--nza] [--json]\n"
    "      show the firmware catalogue of ./firmware as program would load it: each package\n"
    "      with its signer and, per core, its file, identity, flash and RAM ranges and start\n"
    "      address. --nza reads loose descriptions and HEX files too; --json prints one JSON\n"
    "      document. Exit code 1 when the catalogue cannot be loaded.";

// Loads the catalogue once, then gives it out either as one JSON document or as text. The value
// returned is the exit code.
int listCatalogue(int argc, char** argv)
{
    CommandLine line("list", listUsage, listHelp);
    line.addFlag("nza");
    line.addFlag("json");
    // A value from parse is the exit code to end with at once; without one the command goes on.
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    if (!line.arguments().empty())
        return line.usageError("takes no arguments ('" + line.arguments().front() + "')");
    const bool looseFolder = line.isSet("nza");
    const bool json = line.isSet("json");
    QList<FirmwareInfo> catalogue;
    std::string cause;
    // The message goes to standard error in both modes. With --json, standard output still gets a
    // document, with an empty "packages" array beside the error, so a script that reads it finds
    // the same field as after a successful load.
    if (!loadCatalogue(catalogue, looseFolder, &cause)) {
        std::cerr << "kelvane-cli: Cannot parse firmware files" << (cause.empty() ? "" : ": " + cause) << "\n";
        if (json)
            printJsonReport(QJsonObject{{"packages", QJsonArray()},
                                        {"error", "Cannot parse firmware files"},
                                        {"cause", QString::fromStdString(cause)}});
        return 1;
    }
    if (json) {
        QJsonArray packages;
        int number = 0;
        // Packages are numbered from 1 in catalogue order, the same as in the text listing. The
        // --package N of a run counts only among the packages that match the loader's identities,
        // so its N can differ from this number.
        for (const FirmwareInfo& package : catalogue)
            packages.append(QJsonObject{{"number", ++number},
                                        {"info", package.info},
                                        {"signer", signerJson(package)},
                                        {"core1", imageJson(package.c28File, package.c28Image, C28Loader::layout())},
                                        {"core2", imageJson(package.armFile, package.armImage, M3Loader::layout())}});
        printJsonReport(QJsonObject{{"packages", packages}});
        return 0;
    }
    int number = 0;
    // A package without a signer is shown as "unsigned" here, where the JSON has null.
    for (const FirmwareInfo& package : catalogue) {
        std::cout << ++number << ". " << package.info.toStdString() << "\n";
        std::cout << "  " << (package.signer.isEmpty() ? std::string("unsigned") : "signed by " + package.signer.toStdString())
                  << "\n";
        // Each core's image is measured against its own loader's layout, which decides what counts
        // as flash, RAM, protected or outside.
        printImage("Core 1 (C28)", package.c28File, package.c28Image, C28Loader::layout());
        printImage("Core 2 (ARM)", package.armFile, package.armImage, M3Loader::layout());
    }
    return 0;
}

}  // namespace

KELVANE_CLI_COMMAND(list, "list", "list [--nza] [--json]             show the firmware catalogue (./firmware)",
                    listCatalogue);
