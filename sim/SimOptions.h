#pragma once
// Command line of kelvane-devsim.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct ErrorRule {
    bool c28 = false;        // the rule is for the C28 loader (relayed commands)
    uint8_t command = 0;
    uint32_t code = 0;
    int count = 1;           // how many times; -1 for always
    std::optional<uint32_t> address;   // only requests whose first parameter is this address
};

struct SimOptions {
    std::string bindAddress = "0.0.0.0";
    std::string stateDir;
    uint32_t serial = 1;
    std::string name = "Kelvane controller";
    std::string announceAddress;   // named in discovery replies instead of our own
    uint8_t m3DevId = 2, m3ModId = 1;
    uint8_t c28DevId = 1, c28ModId = 1;
    std::string m3Description = "Concerto M3 loader";
    std::string c28Description = "Concerto C28 loader";
    std::string m3Hex, c28Hex;
    bool blankFlash = false;
    int loaderDelayMs = 300;
    bool startInLoader = false;
    std::string journal;
    uint64_t seed = 1;
    uint16_t httpPort = 80;

    double dropRequests = 0, dropAnswers = 0, corruptAnswers = 0, duplicateAnswers = 0;
    int delayMs = 0;
    int lateEvery = 0;
    int lateMs = 6000;
    std::vector<ErrorRule> errorRules;
    std::vector<ErrorRule> answerDrops;   // command and count only: answers to those requests go unsent
    std::vector<ErrorRule> requestDrops;  // command and count only: those requests are ignored
    std::vector<ErrorRule> staleAnswers;  // command, count, address: ignored, answered with the last status sent
    long stopAfter = -1;
    long powerLossAfter = -1;
    bool noLoader = false;
    bool realisticTiming = false;
    std::vector<uint32_t> wornSectors;   // addresses in the worn sectors
    double lateAnswers = 0;
    bool strictFlash = false;
    bool strictState = false;
    int duplicateDelayMs = 0;       // a copy goes 0..this many ms after its answer
    double jitterAnswers = 0;       // answers held back by jitterMinMs..jitterMaxMs
    int jitterMinMs = 5, jitterMaxMs = 50;
};

// Parses argv; on error or --help prints to stderr/stdout and returns nullopt with exitCode set.
std::optional<SimOptions> parseOptions(int argc, char** argv, int& exitCode);

}  // namespace devsim
