/*
 * Turns the command line into a SimOptions value, or into an exit code when the program should
 * stop at once. parseOptions walks the arguments with getopt_long and hands each value to a small
 * parser that checks its range or its colon-separated form. These parsers report a mistake by
 * throwing BadOption, which parseOptions catches in one place and prints. Fault options that may
 * be repeated become ErrorRule entries in lists, in the order given; for the others, the last one
 * given wins.
 */
#include "sim/SimOptions.h"

#include "sim/CoreLayout.h"
#include "sim/DevicePackets.h"
#include "wire/LoaderErrors.h"

#include <getopt.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

constexpr size_t maxNameLength = 37;  // the reply's 50 bytes hold the 12-byte header, the name and its NUL

// Printed by --help. The limits it names are enforced in parseOptions and the parsers below, so a
// change there has to be made in this text too.
const char* const usage =
    "Usage: kelvane-devsim --state-dir DIR [options]\n"
    "Simulates one Kelvane controller (application, M3 loader, C28 loader) on the network.\n"
    "\n"
    "  --bind ADDR              local IPv4 address for every port (default 0.0.0.0)\n"
    "  --state-dir DIR          flash files and state.json (created when missing; required)\n"
    "  --serial N               serial number reported to discovery (default 1)\n"
    "  --name TEXT              device name, at most 37 bytes (default \"Kelvane controller\")\n"
    "  --m3-id DEV:MOD          M3 loader identity (default 2:1)\n"
    "  --c28-id DEV:MOD         C28 loader identity (default 1:1)\n"
    "  --m3-description TEXT    M3 device-info text, at most 130 bytes\n"
    "  --c28-description TEXT   C28 device-info text, at most 130 bytes\n"
    "  --m3-hex FILE            erase the M3 flash and load this HEX file as old firmware\n"
    "  --c28-hex FILE           the same for the C28 flash (HEX byte address = 2 x word address)\n"
    "  --blank-flash            new flash files stay erased (no factory application)\n"
    "  --loader-delay-ms N      time from the HTTP request to the loader (default 300)\n"
    "  --start-in-loader        begin in loader mode\n"
    "  --journal FILE           JSON line per datagram and HTTP request received or sent\n"
    "  --seed N                 seed of every random fault and of the timing profile (default 1)\n"
    "  --http-port N            TCP port of the HTTP server (default 80)\n"
    "\n"
    "Faults (loader port 3456; all off by default):\n"
    "  --drop-requests F        ignore this fraction of requests (0..1)\n"
    "  --drop-answers F         carry out but do not answer this fraction of requests\n"
    "  --corrupt-answers F      flip one byte in this fraction of answers\n"
    "  --duplicate-answers F    send this fraction of answers twice\n"
    "  --duplicate-delay-ms N   send each copy 0 to N ms after its answer (default 0: at once)\n"
    "  --jitter-answers F       hold this fraction of answers back by a random time (--jitter-ms);\n"
    "                           later answers may overtake them\n"
    "  --jitter-ms MIN:MAX      the hold-back of jittered answers (default 5:50)\n"
    "  --delay-ms N             send every answer N ms late\n"
    "  --late-every N           send every Nth answer late (after --late-ms, default 6000)\n"
    "  --late-answers F         send this fraction of answers late (after --late-ms)\n"
    "  --late-ms M              delay of the late answers\n"
    "  --error-on [c28:]CMD:CODE[:COUNT[:ADDRESS]]\n"
    "                           answer loader command CMD with error CODE, COUNT times\n"
    "                           (default 1, 0 = always), only where its first parameter is\n"
    "                           ADDRESS if given; c28: selects the C28 loader; repeatable\n"
    "  --fail-erase [c28:]SECTOR[:COUNT]\n"
    "                           answer the erase of the sector starting at SECTOR with\n"
    "                           ERR_FLASH_ERASE and leave it as it is, COUNT times (default 1,\n"
    "                           0 = always); repeatable\n"
    "  --drop-request [c28:]CMD[:COUNT]\n"
    "                           ignore loader command CMD, COUNT times (default 1, 0 = always);\n"
    "                           c28: a relayed request to the C28 loader; repeatable\n"
    "  --drop-answer-to CMD[:COUNT]\n"
    "                           carry out loader command CMD (as the loader port receives it;\n"
    "                           17 for every relayed one) but leave its answer unsent, COUNT\n"
    "                           times (default 1, 0 = always); repeatable\n"
    "  --stale-answer-to CMD[:COUNT[:ADDRESS]]\n"
    "                           ignore loader command CMD (only where its first parameter is\n"
    "                           ADDRESS if given) and send in its answer's place a copy of the\n"
    "                           last status answer sent, as a late copy of an earlier answer\n"
    "                           would arrive; COUNT times (default 1, 0 = always); repeatable\n"
    "  --announce-address A     discovery replies name IPv4 address A instead of our own\n"
    "  --stop-after N           answer nothing on the loader port after N requests\n"
    "  --power-loss-after N     carry out request N, then die at once (exit status 137)\n"
    "  --no-loader              accept the HTTP loader start but never start the loader\n"
    "  --timing realistic       flash program and erase take as long as on a real part\n"
    "  --worn-sector ADDRESS    with --timing: the sector holding ADDRESS (either core's flash) is\n"
    "                           its core's worn one, the slow eraser (default: picked by the seed);\n"
    "                           repeatable\n"
    "  --strict-flash           refuse a second program of flash within one erase (ERR_FLASH_PROGRAM)\n"
    "  --strict-state           refuse every request that does not fit the loader's state\n"
    "                           (ERR_INVALID_STATE): a second begin, init, reset, unlock, ...\n"
    "\n"
    "Prints \"kelvane-devsim ready\" once every port is bound; SIGTERM ends it cleanly.\n";

// Starts at 1000 to stay clear of the character codes that getopt_long returns, such as '?' for an
// error. The order must be that of longOptions, because parseOptions finds an option's name by its
// position: optSerial is 1002, so entry 2 must be "serial". optHelp has to remain last, as it
// closes the range check there. A new option therefore goes before it in both lists.
enum OptionId {
    optBind = 1000, optStateDir, optSerial, optName, optM3Id, optC28Id, optM3Description,
    optC28Description, optM3Hex, optC28Hex, optBlankFlash, optLoaderDelay, optStartInLoader,
    optJournal, optSeed, optHttpPort, optDropRequests, optDropAnswers, optCorruptAnswers,
    optDuplicateAnswers, optDelayMs, optLateEvery, optLateMs, optErrorOn, optFailErase, optDropAnswerTo, optStaleAnswerTo,
    optDropRequest, optAnnounce, optStopAfter, optPowerLossAfter, optNoLoader, optTiming, optLateAnswers,
    optStrictFlash, optStrictState, optWornSector, optDuplicateDelay, optJitterAnswers, optJitterMs, optHelp,
};

// The null third field makes getopt_long return the id in the fourth. The zeroed last entry ends
// the table; without it getopt_long would read past the array.
const option longOptions[] = {
    {"bind", required_argument, nullptr, optBind},
    {"state-dir", required_argument, nullptr, optStateDir},
    {"serial", required_argument, nullptr, optSerial},
    {"name", required_argument, nullptr, optName},
    {"m3-id", required_argument, nullptr, optM3Id},
    {"c28-id", required_argument, nullptr, optC28Id},
    {"m3-description", required_argument, nullptr, optM3Description},
    {"c28-description", required_argument, nullptr, optC28Description},
    {"m3-hex", required_argument, nullptr, optM3Hex},
    {"c28-hex", required_argument, nullptr, optC28Hex},
    {"blank-flash", no_argument, nullptr, optBlankFlash},
    {"loader-delay-ms", required_argument, nullptr, optLoaderDelay},
    {"start-in-loader", no_argument, nullptr, optStartInLoader},
    {"journal", required_argument, nullptr, optJournal},
    {"seed", required_argument, nullptr, optSeed},
    {"http-port", required_argument, nullptr, optHttpPort},
    {"drop-requests", required_argument, nullptr, optDropRequests},
    {"drop-answers", required_argument, nullptr, optDropAnswers},
    {"corrupt-answers", required_argument, nullptr, optCorruptAnswers},
    {"duplicate-answers", required_argument, nullptr, optDuplicateAnswers},
    {"delay-ms", required_argument, nullptr, optDelayMs},
    {"late-every", required_argument, nullptr, optLateEvery},
    {"late-ms", required_argument, nullptr, optLateMs},
    {"error-on", required_argument, nullptr, optErrorOn},
    {"fail-erase", required_argument, nullptr, optFailErase},
    {"drop-answer-to", required_argument, nullptr, optDropAnswerTo},
    {"stale-answer-to", required_argument, nullptr, optStaleAnswerTo},
    {"drop-request", required_argument, nullptr, optDropRequest},
    {"announce-address", required_argument, nullptr, optAnnounce},
    {"stop-after", required_argument, nullptr, optStopAfter},
    {"power-loss-after", required_argument, nullptr, optPowerLossAfter},
    {"no-loader", no_argument, nullptr, optNoLoader},
    {"timing", required_argument, nullptr, optTiming},
    {"late-answers", required_argument, nullptr, optLateAnswers},
    {"strict-flash", no_argument, nullptr, optStrictFlash},
    {"strict-state", no_argument, nullptr, optStrictState},
    {"worn-sector", required_argument, nullptr, optWornSector},
    {"duplicate-delay-ms", required_argument, nullptr, optDuplicateDelay},
    {"jitter-answers", required_argument, nullptr, optJitterAnswers},
    {"jitter-ms", required_argument, nullptr, optJitterMs},
    {"help", no_argument, nullptr, optHelp},
    {nullptr, 0, nullptr, 0},
};

// A type of its own, so that the catch in parseOptions takes only mistakes on the command line and
// lets other exceptions, such as a failed allocation, pass through.
struct BadOption : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a whole text as an unsigned number up to max, which callers choose to fit the type they
// cast to.
unsigned long long number(const std::string& option, const std::string& text, unsigned long long max)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    // Base 0 takes the base from the prefix: "17" and "0x11" both give 17, while "010" is octal
    // and gives 8.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Each test stops something strtoull lets through: an empty text reads as 0, "-1" wraps round
    // to the largest value, and "12x" stops at the x and gives 12.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max)
        throw BadOption("--" + option + ": expected a number from 0 to " + std::to_string(max) + ", got \"" + text + "\"");
    return value;
}

double fraction(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused too: every
    // comparison with NaN is false.
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        throw BadOption("--" + option + ": expected a fraction from 0 to 1, got \"" + text + "\"");
    return value;
}

// Splits at the first colon and reads both halves as bytes. For "2:1" devId becomes 2 and modId 1;
// in "2:1:3" the second half is "1:3", which number refuses.
void identity(const std::string& option, const std::string& text, uint8_t& devId, uint8_t& modId)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw BadOption("--" + option + ": expected DEV:MOD, got \"" + text + "\"");
    devId = uint8_t(number(option, text.substr(0, colon), 255));
    modId = uint8_t(number(option, text.substr(colon + 1), 255));
}

// Keeps empty parts, so that a value left out between or after separators is noticed by the number
// parser instead of shifting the others: "5::3" gives "5", "" and "3".
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    // getline reports no empty part after a final separator. Without this, "5:" would pass as
    // plain "5" instead of being refused for its empty COUNT.
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

// A rule's parts after an optional leading "c28" (which marks the rule for the C28 loader).
std::vector<std::string> ruleParts(const std::string& text, ErrorRule& rule, bool c28Allowed = true)
{
    std::vector<std::string> parts = split(text, ':');
    // Where c28 is not allowed, the word stays in the list as the first part, and the caller's
    // number parser then refuses it as a command.
    if (c28Allowed && !parts.empty() && parts[0] == "c28") {
        rule.c28 = true;
        parts.erase(parts.begin());
    }
    return parts;
}

// COUNT of a rule: how many times; 0 stands for always (-1).
int ruleCount(const std::string& option, const std::string& text)
{
    // The limit of one million keeps the value well inside int. A COUNT of 3 stays 3, and 0
    // becomes -1.
    const int count = int(number(option, text, 1000000));
    return count == 0 ? -1 : count;
}

// The optional ":COUNT[:ADDRESS]" of a rule, from parts[first] on.
void countAndAddress(const std::string& option, const std::vector<std::string>& parts, size_t first, ErrorRule& rule)
{
    // A part that is missing leaves the rule's default in place. ADDRESS can only follow a COUNT,
    // so a rule for one address has to spell out its count as well. The callers have already
    // refused surplus parts, so nothing after ADDRESS is silently lost.
    if (parts.size() > first)
        rule.count = ruleCount(option, parts[first]);
    if (parts.size() > first + 1)
        rule.address = uint32_t(number(option, parts[first + 1], 0xFFFFFFFFull));
}

// Reads a rule that answers a command with an error code. "c28:3:5:0:0x80000" loses its prefix and
// sets c28, then gives command 3, code 5, count -1 for always and address 0x80000.
ErrorRule errorRule(const std::string& text)
{
    ErrorRule rule;
    const std::vector<std::string> parts = ruleParts(text, rule);
    // Counted after the prefix is gone, so the same 2 to 4 parts hold with and without c28.
    if (parts.size() < 2 || parts.size() > 4)
        throw BadOption("--error-on: expected [c28:]CMD:CODE[:COUNT[:ADDRESS]], got \"" + text + "\"");
    rule.command = uint8_t(number("error-on", parts[0], 255));
    rule.code = uint32_t(number("error-on", parts[1], 0xFFFFFFFFull));
    countAndAddress("error-on", parts, 2, rule);
    return rule;
}

// Like errorRule but without a CODE, so COUNT starts at part 1 instead of 2. The command is the
// one the loader port receives, which is why c28 is not accepted here.
ErrorRule staleRule(const std::string& text)
{
    ErrorRule rule;
    const std::vector<std::string> parts = ruleParts(text, rule, false);
    if (parts.empty() || parts.size() > 3)
        throw BadOption("--stale-answer-to: expected CMD[:COUNT[:ADDRESS]], got \"" + text + "\"");
    rule.command = uint8_t(number("stale-answer-to", parts[0], 255));
    countAndAddress("stale-answer-to", parts, 1, rule);
    return rule;
}

// Shared by --drop-answer-to and --drop-request. c28Allowed decides both what is accepted and what
// the message says is expected, so the two agree.
ErrorRule commandCount(const std::string& option, const std::string& text, bool c28Allowed)
{
    ErrorRule rule;
    const std::vector<std::string> parts = ruleParts(text, rule, c28Allowed);
    if (parts.empty() || parts.size() > 2)
        throw BadOption("--" + option + ": expected " + (c28Allowed ? "[c28:]" : "") + "CMD[:COUNT], got \"" + text +
                        "\"");
    rule.command = uint8_t(number(option, parts[0], 255));
    if (parts.size() == 2)
        rule.count = ruleCount(option, parts[1]);
    return rule;
}

// Builds an ordinary error rule with the command and code filled in, so a failing erase needs no
// mechanism of its own. The value is matched against the erase request's parameter, so it must be
// the sector's start and not just an address inside it. It comes first here, before COUNT, and so
// countAndAddress does not fit.
ErrorRule failedErase(const std::string& text)
{
    ErrorRule rule;
    const std::vector<std::string> parts = ruleParts(text, rule);
    if (parts.empty() || parts.size() > 2)
        throw BadOption("--fail-erase: expected [c28:]SECTOR[:COUNT], got \"" + text + "\"");
    rule.command = cmd::eraseSector;
    rule.code = ERR_FLASH_ERASE;
    rule.address = uint32_t(number("fail-erase", parts[0], 0xFFFFFFFFull));
    if (parts.size() == 2)
        rule.count = ruleCount("fail-erase", parts[1]);
    return rule;
}

// Counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two. A text of
// exactly max bytes passes.
void limitLength(const std::string& option, const std::string& text, size_t max)
{
    if (text.size() > max)
        throw BadOption("--" + option + ": at most " + std::to_string(max) + " bytes");
}

}  // namespace

// Returns the options, or nothing when the program should end; only then is exitCode written, with
// 0 after --help and 2 after a mistake.
std::optional<SimOptions> parseOptions(int argc, char** argv, int& exitCode)
{
    SimOptions options;
    // getopt_long keeps its position in globals, so setting optind makes it start from the first
    // argument whatever was parsed before. opterr = 0 silences its own messages, leaving the
    // wording to the catch below.
    optind = 1;
    opterr = 0;
    try {
        int id;
        // The empty string declares no short options. GNU getopt_long also accepts a unique
        // beginning of a long name, and it moves plain arguments to the end of argv, where the
        // check after the loop finds them.
        while ((id = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
            // optarg is null for an option without a value, and a std::string must not be built
            // from a null pointer.
            const std::string arg = optarg ? optarg : "";
            // Taken from the table and not from argv, so messages show the full name even when the
            // user shortened it. The range test keeps getopt_long's error codes from indexing
            // outside the table.
            const std::string name = (id >= optBind && id <= optHelp) ? longOptions[id - optBind].name : "";
            switch (id) {
            case optBind: options.bindAddress = arg; break;
            case optStateDir: options.stateDir = arg; break;
            case optSerial: options.serial = uint32_t(number(name, arg, 0xFFFFFFFFull)); break;
            // Checked before it is stored, and refused when too long instead of being cut.
            case optName: limitLength(name, arg, maxNameLength); options.name = arg; break;
            case optM3Id: identity(name, arg, options.m3DevId, options.m3ModId); break;
            case optC28Id: identity(name, arg, options.c28DevId, options.c28ModId); break;
            case optM3Description: limitLength(name, arg, maxDescriptionLength); options.m3Description = arg; break;
            case optC28Description: limitLength(name, arg, maxDescriptionLength); options.c28Description = arg; break;
            case optM3Hex: options.m3Hex = arg; break;
            case optC28Hex: options.c28Hex = arg; break;
            case optBlankFlash: options.blankFlash = true; break;
            // Times in milliseconds are capped at 600000, ten minutes, which fits an int easily.
            case optLoaderDelay: options.loaderDelayMs = int(number(name, arg, 600000)); break;
            case optStartInLoader: options.startInLoader = true; break;
            case optJournal: options.journal = arg; break;
            // A seed may use the full 64 bits, so only overflow can exceed its limit.
            case optSeed: options.seed = number(name, arg, ~0ull); break;
            case optHttpPort: options.httpPort = uint16_t(number(name, arg, 65535)); break;
            case optDropRequests: options.dropRequests = fraction(name, arg); break;
            case optDropAnswers: options.dropAnswers = fraction(name, arg); break;
            case optCorruptAnswers: options.corruptAnswers = fraction(name, arg); break;
            case optDuplicateAnswers: options.duplicateAnswers = fraction(name, arg); break;
            case optDelayMs: options.delayMs = int(number(name, arg, 600000)); break;
            case optLateEvery: options.lateEvery = int(number(name, arg, 1000000000)); break;
            case optLateMs: options.lateMs = int(number(name, arg, 600000)); break;
            case optErrorOn: options.errorRules.push_back(errorRule(arg)); break;
            // Goes into the same list as the --error-on rules, so the two kinds keep their order
            // on the command line.
            case optFailErase: options.errorRules.push_back(failedErase(arg)); break;
            case optDropAnswerTo: options.answerDrops.push_back(commandCount(name, arg, false)); break;
            case optStaleAnswerTo: options.staleAnswers.push_back(staleRule(arg)); break;
            case optDropRequest: options.requestDrops.push_back(commandCount(name, arg, true)); break;
            case optAnnounce: options.announceAddress = arg; break;
            case optStopAfter: options.stopAfter = long(number(name, arg, 1ull << 40)); break;
            case optPowerLossAfter: options.powerLossAfter = long(number(name, arg, 1ull << 40)); break;
            case optNoLoader: options.noLoader = true; break;
            case optLateAnswers: options.lateAnswers = fraction(name, arg); break;
            case optStrictFlash: options.strictFlash = true; break;
            case optDuplicateDelay: options.duplicateDelayMs = int(number(name, arg, 600000)); break;
            case optJitterAnswers: options.jitterAnswers = fraction(name, arg); break;
            case optJitterMs: {
                const size_t colon = arg.find(':');
                if (colon == std::string::npos)
                    throw BadOption("--jitter-ms: expected MIN:MAX, got \"" + arg + "\"");
                // Both ends are read before they are compared. Equal ends such as 5:5 are allowed
                // and leave no spread, while 50:5 is refused.
                options.jitterMinMs = int(number(name, arg.substr(0, colon), 600000));
                options.jitterMaxMs = int(number(name, arg.substr(colon + 1), 600000));
                if (options.jitterMinMs > options.jitterMaxMs)
                    throw BadOption("--jitter-ms: MIN is above MAX in \"" + arg + "\"");
                break;
            }
            case optStrictState: options.strictState = true; break;
            case optWornSector: {
                const auto address = uint32_t(number(name, arg, 0xFFFFFFFFull));
                auto inFlash = [address](const CoreLayout& layout) {
                    // The end is exclusive: the address equal to flash.end already lies outside.
                    return address >= layout.flash.start && address < layout.flash.end;
                };
                if (!inFlash(m3Layout()) && !inFlash(c28Layout()))
                    throw BadOption("--worn-sector: " + arg + " lies in neither core's flash");
                options.wornSectors.push_back(address);
                break;
            }
            case optTiming:
                // Any other word is refused, so a misspelt profile does not quietly run without
                // timing.
                if (arg != "realistic")
                    throw BadOption("--timing: the only profile is \"realistic\"");
                options.realisticTiming = true;
                break;
            // Returns from inside the loop, so --help works without --state-dir and ignores
            // whatever follows it. A mistake before it has already been reported.
            case optHelp:
                std::cout << usage;
                exitCode = 0;
                return std::nullopt;
            default: {
                const std::string word = argv[optind - 1] ? argv[optind - 1] : "";
                throw BadOption(optopt ? "option " + word + " needs a value" : "unknown option " + word);
            }
            }
        }
        // With the options used up, optind points at the first plain argument. None is accepted,
        // which catches a value left behind by an option that takes none, as in "--no-loader 1".
        if (optind < argc)
            throw BadOption(std::string("unexpected argument ") + argv[optind]);
        // Can only be checked after the loop, since the option may stand anywhere. An empty value
        // counts as missing too.
        if (options.stateDir.empty())
            throw BadOption("--state-dir is required");
    } catch (const BadOption& error) {
        // Goes to standard error, unlike the help text, so it does not mix with output that
        // another program may be reading.
        std::cerr << "kelvane-devsim: " << error.what() << "\nTry kelvane-devsim --help\n";
        exitCode = 2;
        return std::nullopt;
    }
    return options;
}

}  // namespace devsim
