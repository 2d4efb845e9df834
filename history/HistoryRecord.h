#pragma once
// One run as the history keeps it: who ran what on which controller, and what became of it.
// Every front end writes one per controller per run (program, changed-only, verify; successes,
// failures, stops and refusals alike). Its id is unique across computers, so that a record
// written late (from a journal) is never stored twice.

#include <cstdint>
#include <optional>
#include <string>

enum class RunMode { Program, ChangedOnly, Verify };

// What became of one core: the run's own outcomes, in the history's words.
enum class CoreResult { NotRun, Written, Skipped, Stopped, Failed };

struct CoreRecord {
    CoreResult result = CoreResult::NotRun;
    std::optional<int> deviceId;   // as its loader reported it; none when never read
    std::optional<int> moduleId;
    std::string file;              // the package's HEX file for this core; empty when none
    std::string sha256;            // of that file's bytes, lower-case hex; empty when not known
    // When its flash pass ran: sectors an erase went to, that a piece was programmed into,
    // skipped as holding the image, and written and checked to their end.
    std::optional<int> sectorsErased, sectorsWritten, sectorsSkipped, sectorsVerified;
    bool started = false;          // left its loader for its program
};

struct HistoryRecord {
    std::string id;                // a UUID, made once when the record is made
    int64_t startMs = 0;           // UTC, milliseconds since 1970
    int64_t endMs = 0;
    int utcOffsetMinutes = 0;      // the computer's local offset at the start
    std::string toolVersion;
    std::string computer;
    std::string user;              // the operating-system user
    std::string controller;        // its IPv4 address
    std::string serial;            // when discovery knew it
    std::string name;
    RunMode mode = RunMode::Program;
    // The package chosen; all empty when the run ended before one was.
    std::string packageInfo;       // its description text
    std::string packageFile;       // the zip archive, or the loose description
    std::string packageSha256;     // of that file
    std::string signer;            // the trusted key's name, or "unsigned"
    CoreRecord core1, core2;
    std::string result;            // the front end's word: success, failed, stopped, skipped, holds, differs, ...
    std::string cause;             // the first cause of a failure, or the refusal; empty when none
    int exitCode = 0;              // the command's (the window: 0 success, 1 otherwise)

    int64_t durationMs() const { return endMs - startMs; }
    bool hasPackage() const { return !packageInfo.empty() || !packageFile.empty(); }
    // Whether the run ended with the controller's flash checked to hold the package.
    bool verified() const { return result == "success" || result == "holds"; }
};

const char* modeText(RunMode mode);          // program, changed-only, verify
const char* coreResultText(CoreResult r);    // not run, written, skipped, stopped, failed
std::optional<RunMode> modeFromText(const std::string& text);
std::optional<CoreResult> coreResultFromText(const std::string& text);

// A new record id.
std::string newRecordId();
// Milliseconds since 1970, UTC, now; and the local offset from UTC in minutes now.
int64_t nowUtcMs();
int localUtcOffsetMinutes();
// "2026-12-18T03:20:00.123Z" and back; nothing for a text that is not such a time (a bare
// date "2026-12-18" reads as its midnight, UTC).
std::string utcText(int64_t ms);
std::optional<int64_t> utcFromText(const std::string& text);
// The time as the computer showed it: "2026-12-18 04:20:00 +01:00".
std::string localText(int64_t ms, int offsetMinutes);
