// kelvane-cli's command line as every command takes it: -h/--help, --version, --name=value beside
// --name value, --quiet. Nothing here reaches a network: the program and verify rows stop at the
// missing catalogue before anything is sent, find never gets past its options.
#include "tests/support/CliProcess.h"
#include "harness/HexText.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

constexpr int cliTimeoutMs = 60000;
const std::string versionText = "kelvane-cli " KELVANE_EXPECTED_VERSION "\n";

using testsupport::CliResult;

struct Case {
    std::string name;
    QStringList args;
    int exitCode;
    std::string out;          // standard output starts with it; "" asks nothing
    const char* err;          // in standard error; nullptr: standard error stays empty
    const char* notInErr = nullptr;
    bool exactOut = false;    // standard output is `out` and nothing more
    const char* alsoInOut = nullptr;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each command with the arguments it needs to get past its own checks.
const std::vector<std::pair<std::string, QStringList>> commands{
    {"list", {}},
    {"find", {}},
    {"program", {"127.0.0.1"}},
    {"verify", {"127.0.0.1"}},
    {"keygen", {"helped"}},
    {"sign", {"--key", "owner.secret", "pkg/fw.xml"}},
};

std::vector<Case> everyCommand()
{
    std::vector<Case> cases;
    for (const auto& [command, needed] : commands) {
        const QString name = QString::fromStdString(command);
        for (const char* help : {"-h", "--help"})
            cases.push_back({command + (help[1] == 'h' ? "ShortHelp" : "Help"), QStringList{name} + needed + QStringList{help},
                             0, "usage: kelvane-cli " + command + " ", nullptr, nullptr, false,
                             "--quiet (no progress display and no log lines on the terminal;"});
        cases.push_back({command + "Version", QStringList{name, "--version"} + needed, 0, versionText, nullptr, nullptr, true});
    }
    cases.push_back({"TopLevelVersion", {"--version"}, 0, versionText, nullptr, nullptr, true});
    cases.push_back({"TopLevelHelp", {"--help"}, 0, "usage: kelvane-cli <command> [options]\n\ncommands:\n  ", nullptr});
    return cases;
}

// A value after '=' is the same value as the next argument; flags take none.
const std::vector<Case> valueForms{
    {"ProgramJobsSpaced", {"program", "127.0.0.1", "--jobs", "0"}, 2, "", "kelvane-cli program: --jobs takes a number from 1 to 64\nusage: kelvane-cli program ("},
    {"ProgramJobsEquals", {"program", "127.0.0.1", "--jobs=0"}, 2, "", "kelvane-cli program: --jobs takes a number from 1 to 64\nusage: kelvane-cli program ("},
    {"ProgramJobsAccepted", {"program", "127.0.0.1", "--jobs=4", "--http-port=8080"}, 1, "", "kelvane-cli: Cannot parse firmware files"},
    {"ProgramPortEquals", {"program", "127.0.0.1", "--http-port=70000"}, 2, "", "kelvane-cli program: --http-port takes a port number\n"},
    {"ProgramMissingValue", {"program", "127.0.0.1", "--jobs"}, 2, "", "\nusage: kelvane-cli program ("},
    {"VerifyPackageEquals", {"verify", "127.0.0.1", "--package=0"}, 2, "", "kelvane-cli verify: --package takes a number from 1 to 1000"},
    {"VerifySecondsEqualsGoesWithAll", {"verify", "127.0.0.1", "--seconds=3"}, 2, "", "kelvane-cli verify: --seconds and --xb go with --all"},
    {"FindSecondsEquals", {"find", "--seconds=4000"}, 2, "", "kelvane-cli find: --seconds takes a number from 0 to 3600\nusage: kelvane-cli find "},
    {"SignKeyEquals", {"sign", "--key=owner.secret", "pkg/fw.xml"}, 0, "pkg/fw.xml.sig: signed by owner (1 package, 2 files)\n", nullptr},
    {"SignKeyEqualsMissing", {"sign", "--key=absent.secret", "pkg/fw.xml"}, 1, "", "kelvane-cli sign: absent.secret does not exist\n"},
    {"ListFlagTakesNoValue", {"list", "--json=yes"}, 2, "", "kelvane-cli list: "},
    {"UnknownOption", {"list", "--jason"}, 2, "", "kelvane-cli list: unknown or incomplete option '--jason'\nusage: kelvane-cli list "},
    {"KeygenWithoutName", {"keygen"}, 2, "", "kelvane-cli keygen: name the key pair\nusage: kelvane-cli keygen NAME\n"},
    {"SignWithoutKey", {"sign", "pkg/fw.xml"}, 2, "", "usage: kelvane-cli sign --key SECRET PACKAGE\n"},
};

// --quiet: the log stays off the terminal (its banner is the first thing it would show there);
// results and errors still appear. The rows without it show the banner would be there.
const std::vector<Case> quiet{
    {"ListLogsWithoutQuiet", {"list"}, 1, "", "Log start"},
    {"ListQuiet", {"list", "--quiet"}, 1, "", "kelvane-cli: Cannot parse firmware files: ./firmware: ", "Log start"},
    {"QuietBeforeTheCommand", {"--quiet", "list", "--json"}, 1, "{", "kelvane-cli: Cannot parse firmware files: ", "Log start"},
    {"ProgramLogsWithoutQuiet", {"program", "127.0.0.1"}, 1, "", "Log start"},
    {"ProgramQuiet", {"program", "127.0.0.1", "--quiet"}, 1, "", "kelvane-cli: Cannot parse firmware files: ", "Log start"},
    {"VerifyQuiet", {"verify", "--quiet", "127.0.0.1", "--json"}, 1, "{", "kelvane-cli: Cannot parse firmware files: ", "Log start"},
    {"FindQuiet", {"find", "--quiet", "--seconds", "x"}, 2, "", "kelvane-cli find: --seconds takes a number"},
    {"KeygenQuiet", {"keygen", "--quiet", "quiet"}, 0, "Key pair quiet: quiet.secret signs", nullptr},
    {"SignQuiet", {"sign", "--quiet", "--key", "owner.secret", "pkg/fw.xml"}, 0, "pkg/fw.xml.sig: signed by owner", nullptr},
};

class CliCommandLine : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_EQ(cli({"keygen", "owner"}).exitCode, 0);
        QDir(work.path()).mkpath("pkg");
        write("pkg/fw.xml", "<root><p info=\"test\" ARM=\"arm.hex\"/></root>");
        write("pkg/arm.hex", QByteArray::fromStdString(hextest::record(4, 0, {0, 0x20}) + "\n" +
                                                       hextest::record(0, 0x8000, {1, 2, 3, 4}) + "\n" +
                                                       hextest::eofRecord + "\n"));
    }
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile file(work.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Refusals go on record: in the working folder, not the computer's history.
    CliResult cli(QStringList args)
    {
        if (args.value(0) == "program" || args.value(0) == "verify")
            args << "--history" << work.path() + "/history.sqlite";
        return testsupport::runCli(QStringLiteral(KELVANE_CLI), work.path(), args, cliTimeoutMs);
    }

    QTemporaryDir work;   // no ./firmware: program and verify end before they send anything
};

TEST_P(CliCommandLine, AnswersAsTheRowSays)
{
    const Case& c = GetParam();
    const CliResult run = cli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exactOut) {
        EXPECT_EQ(run.out, c.out);
    } else {
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    }
    if (c.alsoInOut) {
        EXPECT_NE(run.out.find(c.alsoInOut), std::string::npos) << run.out;
    }
    if (!c.err) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    if (c.notInErr) {
        EXPECT_EQ(run.err.find(c.notInErr), std::string::npos) << run.err;
    }
    // Nothing but the rows that make keys or signatures leaves a file behind.
    EXPECT_FALSE(QFile::exists(work.path() + "/helped.secret"));
}

auto caseName = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(EveryCommand, CliCommandLine, ::testing::ValuesIn(everyCommand()), caseName);
INSTANTIATE_TEST_SUITE_P(ValueForms, CliCommandLine, ::testing::ValuesIn(valueForms), caseName);
INSTANTIATE_TEST_SUITE_P(Quiet, CliCommandLine, ::testing::ValuesIn(quiet), caseName);

}  // namespace
