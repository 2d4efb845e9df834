// kelvane-cli verify: whether each controller holds its package, by the loader's block CRCs,
// with the device left running afterwards.
#include "cli/CliCommand.h"
#include "cli/FleetCommand.h"

#include "log/LogStream.h"
#include "programming/C28Loader.h"
#include "programming/ImageCheck.h"
#include "programming/M3Loader.h"

#include <QJsonArray>

#include <optional>

namespace {

const char verifyHelp[] =
    "verify IP [IP ...] [--nza] [--package N|NAME] [--ask-loader] [--dry-run]\n"
    "          [--jobs N] [--json] [--http-port P]\n"
    "      switch each controller to its loader, compare the CRC of every 1 KiB flash block\n"
    "      of its package with the device's, report per range whether the device holds\n"
    "      the package (and the blocks that differ), then start its program again.\n"
    "      A CRC-16 per 1 KiB block is a strong check for a different build, and a weak\n"
    "      one for a single changed block: a random change within a block escapes it once in\n"
    "      65536 (a change of up to 16 bits in a row never does).\n"
    "      Exit code 0 when every controller holds its package, 4 when some differ,\n"
    "      1 when one could not be checked. At most --jobs at a time (default 8, at most 64).";

// What one core's check needs and finds. `image` may be null when the package has none for the
// core, and `ranges` then stays empty. `layout` is a reference, so the layout it is bound to must
// outlive the struct.
struct CoreCheck {
    const char* name;
    Core core;
    std::shared_ptr<MemoryData> image;
    const FlashLayout& layout;
    std::vector<RangeCheck> ranges;
};

// One line for the log and the detail list. Differing blocks are listed by address, unanswered
// ones only counted, and the "; " appears only when both kinds occur: 2 differing and 1 unanswered
// of 64 give "differs in 2 of 64 blocks: A B; 1 blocks unanswered", A and B being the two
// addresses.
std::string rangeText(const RangeCheck& range)
{
    std::string text = toHex(range.first, 8) + ".." + toHex(range.end, 8) + ": ";
    if (range.holds())
        return text + "holds (" + std::to_string(range.blocks) + " blocks)";
    if (!range.differing.empty()) {
        text += "differs in " + std::to_string(range.differing.size()) + " of " + std::to_string(range.blocks) +
                " blocks:";
        for (uint32_t block : range.differing)
            text += " " + toHex(block, 8);
    }
    if (!range.unanswered.empty())
        text += (range.differing.empty() ? "" : "; ") + std::to_string(range.unanswered.size()) +
                " blocks unanswered";
    return text;
}

// Addresses go into the JSON as the same hex text that rangeText prints, so both outputs name a
// block alike.
QJsonArray blockList(const std::vector<uint32_t>& blocks)
{
    QJsonArray list;
    for (uint32_t b : blocks)
        list.append(QString::fromStdString(toHex(b, 8)));
    return list;
}

// Checks one controller from preparation to restart. What it changes sits in locals and in the
// arguments it is given, which matters because several controllers may be checked at a time.
FleetResult verifyController(const FleetTarget& target, ControllerStatus& status, const FleetOptions& options,
                             const QList<FirmwareInfo>& catalogue)
{
    FleetResult result;
    ProgrammingRun run(target.address, runSettings(options));
    FleetGates gates(options, status);
    const ProgrammingRun::Report prepared = run.prepare(catalogue, gates);
    notePreparation(result, prepared, options, gates);
    result.report = prepared;
    // By now `result` carries the preparation's findings and its report, so this return loses
    // nothing. No CRC is read and no program start is asked for on this way out.
    if (!prepared.prepared) {
        run.release();
        return result;
    }
    // Refers into `prepared`, which lives until the return. `result.report` is a copy of its own,
    // so setting its started flags below leaves `prepared` as it was.
    const FirmwareInfo& package = prepared.package;

    status.setStage("reading CRCs");
    // The order matters: the start addresses below are taken from cores[0] as Core 1 and cores[1]
    // as Core 2.
    std::vector<CoreCheck> cores{{"Core 1", Core::C28, package.c28Image, C28Loader::layout(), {}},
                                 {"Core 2", Core::M3, package.armImage, M3Loader::layout(), {}}};
    bool differs = false, unanswered = false;
    QJsonArray ranges;
    for (CoreCheck& core : cores) {
        // A core without an image adds no ranges and touches neither flag, so the other core alone
        // decides the result.
        if (!core.image)
            continue;
        core.ranges = checkImage(*run.client(core.core), *core.image, core.layout);
        // Each range goes to the log, the detail lines and the JSON. The two flags gather over
        // both cores and are never cleared, so one bad block anywhere shows in the final result.
        for (const RangeCheck& range : core.ranges) {
            const std::string line = std::string(core.name) + " flash " + rangeText(range);
            logStream() << line << "\n";
            result.detailLines.push_back("  " + line);
            differs = differs || !range.differing.empty();
            unanswered = unanswered || !range.unanswered.empty();
            ranges.append(QJsonObject{{"core", core.name},
                                      {"first", QString::fromStdString(toHex(range.first, 8))},
                                      {"end", QString::fromStdString(toHex(range.end, 8))},
                                      {"blocks", int(range.blocks)},
                                      {"holds", range.holds()},
                                      {"differingBlocks", blockList(range.differing)},
                                      {"unansweredBlocks", blockList(range.unanswered)}});
        }
    }
    result.details["ranges"] = ranges;

    // A core starts only where a run would start it: at its image's start address, once every
    // block verified. Any other stays in its loader.
    auto startOf = [](const CoreCheck& core) -> std::optional<uint32_t> {
        // A start address of 0 counts as none, even if every block matches. One range that does
        // not hold is enough to keep its core back.
        bool holds = core.image && core.image->startAddress() != 0;
        for (const RangeCheck& range : core.ranges)
            holds = holds && range.holds();
        return holds ? std::optional<uint32_t>(core.image->startAddress()) : std::nullopt;
    };
    status.setStage("leaving the loader");
    // Decided for each core by itself: with Core 1 intact and one block of Core 2 differing, Core
    // 1 gets its start address and Core 2 gets nothing.
    const std::optional<uint32_t> core1Start = startOf(cores[0]), core2Start = startOf(cores[1]);
    run.startPrograms(core1Start, core2Start);
    // These flags record which cores were given a start address, not an answer from the device.
    result.report->core1.started = core1Start.has_value();
    result.report->core2.started = core2Start.has_value();

    // A differing block outranks an unanswered one, since it already settles that the package is
    // not there, while a missing CRC leaves the question open. With 1 block differing and 3
    // unanswered the result is "differs", and no reason is set.
    if (differs) {
        result.result = "differs";
    } else if (unanswered) {
        result.result = "failed";
        result.reason = "Some blocks' CRC never came";
    } else {
        // The same word stands in verifyCommand's FleetCommandInfo; change both together.
        result.result = "holds";
    }
    noteImageFacts(result, package, "not checked (never written)");
    // True for a core that was given no start address, which includes a core the package has no
    // image for.
    noteLoaderNotice(result, !core1Start, !core2Start);
    return result;
}

int verifyCommand(int argc, char** argv)
{
    static const FleetCommandInfo command{
        "verify", verifyHelp, "verify (IP [IP ...] | --all [--seconds S] [--xb]) [--nza] [--package N|NAME] [--ask-loader] [--dry-run] [--jobs N] [--json] [--http-port P]",
        "holds", verifyController};
    return runFleetCommand(argc, argv, command);
}

}  // namespace

KELVANE_CLI_COMMAND(verify, "verify", verifyHelp, verifyCommand);
