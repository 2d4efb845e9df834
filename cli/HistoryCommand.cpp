// kelvane-cli history and inventory: the runs on record, and what each controller last got.
#include "cli/CliCommand.h"
#include "cli/CommandLine.h"
#include "cli/JsonReport.h"

#include "history/HistoryJson.h"
#include "history/HistoryLocation.h"
#include "log/Version.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <iostream>

namespace {

// Prints the stored run history in two ways: one command lists the runs that match a query, the
// other shows one record per controller. Both settle their arguments before they open the store,
// and both end with ExitFailure when it cannot be opened or read. The listing takes runs from a
// callback and passes each through a shared output buffer, so its JSON frame is written by hand
// around the records. The inventory holds all its records in memory, which lets its table fit the
// columns to the contents. Finding no records counts as success in both.
enum Exit { ExitSuccess = 0, ExitFailure = 1 };

// The first line is given again as the usage text in historyCommand, and the options are declared
// there by name, so a changed option needs all three places edited.
const char historyHelp[] =
    "history [--controller IP|SERIAL] [--since DATE] [--json | --csv]\n"
    "      the runs on record (program, changed-only, verify; every result), oldest\n"
    "      first: when (local time of the computer that ran it), controller, mode,\n"
    "      package, result, who. --controller keeps one controller's runs (its address\n"
    "      or serial), --since those started at or after DATE (2026-12-18, or a time\n"
    "      as 2026-12-18T06:00:00Z; without a zone, UTC). --csv: one line per run, every\n"
    "      field. The history lies in /var/lib/kelvane/history.sqlite (Windows:\n"
    "      ProgramData\\Kelvane), or where kelvane.conf's \"history\" or --history PATH\n"
    "      names it.";

const char inventoryHelp[] =
    "inventory [--json]\n"
    "      per controller, the last package a run on record chose for it: when, by\n"
    "      whom, and whether that run ended with the package verified on the\n"
    "      controller (a run that succeeded, or a verify that found it held).";

// The dash stands in for a run without a package in both tables; csvLine writes packageInfo itself
// instead.
std::string packageName(const HistoryRecord& r)
{
    return r.hasPackage() ? r.packageInfo : "-";
}

std::string whoText(const HistoryRecord& r)
{
    return r.user + "@" + r.computer;
}

// The serial is added only when there is one, so a controller without it gets no trailing space.
std::string controllerText(const HistoryRecord& r)
{
    std::string text = r.controller;
    if (!r.serial.empty())
        text += " " + r.serial;
    return text;
}

// A comma and one field, quoted when it must be (RFC 4180).
void addCsvField(std::string& line, const std::string& text)
{
    // The comma comes before every field, even the first of a line, so the caller has to cut off
    // the leading one.
    line += ',';
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        line += text;
        return;
    }
    line += '"';
    for (char c : text) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b" after the comma.
        if (c == '"')
            line += '"';
        line += c;
    }
    line += '"';
}

// An absent number gives an empty field, which keeps it apart from a recorded 0.
std::string number(const std::optional<int>& n)
{
    return n ? std::to_string(*n) : std::string();
}

// Standard output in large pieces: a history of many runs is printed line by line.
class Output {
public:
    // Writes what is left when the object goes out of scope, so the ordinary returns of
    // historyCommand need no flush of their own.
    ~Output() { flush(); }
    void add(const std::string& text)
    {
        buffer += text;
        // The limit is 65536 bytes, tested after the text is appended, so a piece is never split
        // and the buffer can pass the limit by the length of one addition.
        if (buffer.size() >= 1 << 16)
            flush();
    }
    void flush()
    {
        std::fwrite(buffer.data(), 1, buffer.size(), stdout);
        buffer.clear();
    }

private:
    std::string buffer;
};

// The order and number of these names must match the loops in csvLine: 16 fields of the run, 9 for
// each core, then 4 closing ones, 38 in all. Nothing checks this, so change both together.
const char csvHeader[] =
    "id,start,end,utc_offset_minutes,seconds,tool_version,computer,user,controller,serial,name,mode,"
    "package,package_file,package_sha256,signer,"
    "core1_result,core1_device_id,core1_module_id,core1_file,core1_sha256,core1_sectors_erased,"
    "core1_sectors_written,core1_sectors_skipped,core1_started,"
    "core2_result,core2_device_id,core2_module_id,core2_file,core2_sha256,core2_sectors_erased,"
    "core2_sectors_written,core2_sectors_skipped,core2_started,"
    "result,verified,cause,exit_code\r\n";

// Takes the duration from milliseconds: 12345 gives "12.345" with the 3 decimals of the CSV and
// "12.3" with the 1 decimal of the table.
std::string secondsText(const HistoryRecord& r, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, double(r.durationMs()) / 1000.0);
    return text;
}

std::string csvLine(const HistoryRecord& r)
{
    std::string line;
    for (const std::string& f : {r.id, utcText(r.startMs), utcText(r.endMs), std::to_string(r.utcOffsetMinutes),
                                 secondsText(r, 3), r.toolVersion, r.computer, r.user, r.controller, r.serial, r.name,
                                 std::string(modeText(r.mode)), r.packageInfo, r.packageFile, r.packageSha256, r.signer})
        addCsvField(line, f);
    // Both cores go through the same list, core 1 first, so their columns keep the same order as
    // the two core groups in the header.
    for (const CoreRecord* core : {&r.core1, &r.core2})
        for (const std::string& f :
             {std::string(coreResultText(core->result)), number(core->deviceId), number(core->moduleId), core->file,
              core->sha256, number(core->sectorsErased), number(core->sectorsWritten), number(core->sectorsSkipped),
              std::string(core->started ? "yes" : "no")})
            addCsvField(line, f);
    for (const std::string& f : {r.result, std::string(r.verified() ? "yes" : "no"), r.cause, std::to_string(r.exitCode)})
        addCsvField(line, f);
    // Drops the comma that addCsvField put before the first field.
    return line.substr(1) + "\r\n";
}

// A table row in columns at least as wide as `widths`; a longer value shifts the rest.
std::string tableLine(const std::vector<std::string>& cells, const std::vector<size_t>& widths)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        // Pads to the column width plus two spaces: a 19-character cell in a column of 26 gets 7 +
        // 2 = 9. A cell that is too long, or has no width given, still gets the two. The last cell
        // is not padded, so lines have no trailing spaces.
        if (i + 1 < cells.size())
            line += std::string((i < widths.size() && widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0) + 2, ' ');
    }
    return line + "\n";
}

// Goes over the rows twice, first for the widest cell of each column and then to print, so every
// row must be at hand, with the header as an ordinary first row.
void printTable(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Only ever grows the list, since the larger of the two sizes is taken; new columns
            // start at width 0. Rows may therefore differ in length.
            widths.resize(std::max(widths.size(), row.size()));
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
        std::cout << line << "\n";
    }
}

// The store, or nothing (said on standard error) when it cannot be opened.
std::unique_ptr<HistoryStore> openStore()
{
    // A failure is reported here once, so callers that get a null pointer just return ExitFailure
    // without a message.
    try {
        return HistoryLocation::ofComputer().open();
    } catch (const std::exception& e) {
        std::cerr << "kelvane-cli: the history cannot be read: " << e.what() << "\n";
        return nullptr;
    }
}

int historyCommand(int argc, char** argv)
{
    CommandLine line("history", "history [--controller IP|SERIAL] [--since DATE] [--json | --csv]", historyHelp);
    line.addValue("controller", "IP|SERIAL");
    line.addValue("since", "DATE");
    line.addFlag("json");
    line.addFlag("csv");
    // A value from parse is the exit code to end with at once; no value means carry on.
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    if (!line.arguments().empty())
        return line.usageError("unexpected argument '" + line.arguments().front() + "'");
    if (line.isSet("json") && line.isSet("csv"))
        return line.usageError("--json and --csv cannot be given together");
    HistoryQuery query;
    query.controller = line.value("controller");
    // Asking isSet as well tells an option given with empty text from one not given at all.
    if (line.isSet("controller") && query.controller.empty())
        return line.usageError("--controller needs an address or a serial");
    if (line.isSet("since")) {
        query.sinceMs = utcFromText(line.value("since"));
        if (!query.sinceMs)
            return line.usageError("--since takes a date (2026-12-18) or a time (2026-12-18T06:00:00Z)");
    }
    const std::unique_ptr<HistoryStore> store = openStore();
    if (!store)
        return ExitFailure;
    // Streamed: a history of many runs is printed as it is read.
    const bool json = line.isSet("json"), csv = line.isSet("csv");
    // Declared after the store, so it is destroyed, and its remaining text written, before the
    // store is closed.
    Output out;
    size_t count = 0;
    // Opens the object and the "runs" array by hand; the closing bracket and the remaining fields
    // follow once the last run has been read.
    if (json)
        out.add("{\n    \"command\": \"history\",\n    \"runs\": [");
    // The header is written before any run is read, so a query without matches still gives a CSV
    // with its column names.
    if (csv)
        out.add(csvHeader);
    // Fixed widths, because a row is put out before the later ones are known. The seventh column,
    // Who, comes last and needs none.
    const std::vector<size_t> widths{26, 15, 12, 20, 9, 7};
    try {
        store->eachRun(query, [&](const HistoryRecord& r) {
            if (json) {
                // The comma goes before every record but the first, so the array never ends in
                // one, however many runs come.
                out.add((count ? ",\n        " : "\n        ") +
                        recordJsonText(r));
            } else if (csv) {
                out.add(csvLine(r));
            } else {
                // The heading waits for the first run, so an empty history shows only the message
                // further down.
                if (count == 0)
                    out.add(tableLine({"When", "Controller", "Mode", "Package", "Result", "Seconds", "Who"}, widths));
                out.add(tableLine({localText(r.startMs, r.utcOffsetMinutes), controllerText(r), modeText(r.mode),
                                   packageName(r), r.result, secondsText(r, 1), whoText(r)},
                                  widths));
            }
            ++count;
        });
    } catch (const std::exception& e) {
        // The runs read so far go out before the error message; the exit code then tells a caller
        // that the output is incomplete.
        out.flush();
        std::cerr << "\nkelvane-cli: the history cannot be read: " << e.what() << "\n";
        return ExitFailure;
    }
    if (json) {
        // The document's other fields as printJsonReport gives them to every command.
        QJsonObject rest{{"store", QString::fromStdString(store->where())},
                         {"exitCode", ExitSuccess},
                         {"version", QString::fromLatin1(programVersion())}};
        std::string tail = QJsonDocument(rest).toJson().toStdString();
        // Cuts the opening brace from the serialised object, so its fields and closing brace
        // complete the object begun above. With no runs the array closes directly as [].
        tail = tail.substr(tail.find('{') + 1);
        out.add(std::string(count ? "\n    " : "") + "],\n" + tail);
    }
    // Said only for the table: JSON shows an empty array and CSV its header alone.
    if (!json && !csv && count == 0)
        out.add("No runs on record in " + store->where() + "\n");
    return ExitSuccess;
}

int inventoryCommand(int argc, char** argv)
{
    CommandLine line("inventory", "inventory [--json]", inventoryHelp);
    line.addFlag("json");
    if (const std::optional<int> exit = line.parse(argc, argv))
        return *exit;
    if (!line.arguments().empty())
        return line.usageError("unexpected argument '" + line.arguments().front() + "'");
    const std::unique_ptr<HistoryStore> store = openStore();
    if (!store)
        return ExitFailure;
    std::vector<HistoryRecord> latest;
    try {
        latest = store->inventory();
    } catch (const std::exception& e) {
        std::cerr << "kelvane-cli: the history cannot be read: " << e.what() << "\n";
        return ExitFailure;
    }
    if (line.isSet("json")) {
        QJsonArray list;
        for (const HistoryRecord& r : latest) {
            const QJsonObject run = recordJson(r);
            // Picks a subset of the fields recordJson gives, renaming "start" to "when" and "id"
            // to "run". A key missing there is missing here too, since QJsonObject does not store
            // undefined values. "verified" is computed from the record itself.
            list.append(QJsonObject{{"controller", run["controller"]},
                                    {"serial", run["serial"]},
                                    {"name", run["name"]},
                                    {"package", run["package"]},
                                    {"core1", run["core1"]},
                                    {"core2", run["core2"]},
                                    {"when", run["start"]},
                                    {"user", run["user"]},
                                    {"computer", run["computer"]},
                                    {"mode", run["mode"]},
                                    {"result", run["result"]},
                                    {"verified", r.verified()},
                                    {"run", run["id"]}});
        }
        printJsonReport(QJsonObject{{"command", "inventory"},
                                    {"store", QString::fromStdString(store->where())},
                                    {"controllers", list},
                                    {"exitCode", ExitSuccess}});
        return ExitSuccess;
    }
    // Comes after the JSON branch, which gives an empty "controllers" list in this case.
    if (latest.empty()) {
        std::cout << "No controller on record in " << store->where() << "\n";
        return ExitSuccess;
    }
    std::vector<std::vector<std::string>> rows{{"Controller", "Name", "Package", "Signer", "When", "Who", "Result", "Verified"}};
    // Mode and result share one column, so a reader sees which kind of run the result belongs to.
    for (const HistoryRecord& r : latest)
        rows.push_back({controllerText(r), r.name.empty() ? "-" : r.name, packageName(r), r.signer,
                        localText(r.startMs, r.utcOffsetMinutes), whoText(r), modeText(r.mode) + std::string(" ") + r.result,
                        r.verified() ? "yes" : "no"});
    printTable(rows);
    return ExitSuccess;
}

}  // namespace

// The command functions are local to this source file and nothing else in it calls them, so these
// two lines are their only link to the rest of the program.
KELVANE_CLI_COMMAND(history, "history", historyHelp, historyCommand);
KELVANE_CLI_COMMAND(inventory, "inventory", inventoryHelp, inventoryCommand);
