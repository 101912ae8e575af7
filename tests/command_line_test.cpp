// What the built program says about itself: --version, --help and the
// messages for a rejected command line. None of them prints the banner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "program.h"

extern char** environ;

namespace boardflash {
namespace {

using testing::Outcome;

const char* const banner = "Board programming configuration and parameters:";

// The help's usage lines: everything before its first empty line.
std::string usageOf(const std::string& help) {
    return help.substr(0, help.find("\n\n") + 1);
}

TEST(CommandLine, VersionPrintsTheProjectVersionAloneWithStatusZero) {
    // (The -v rerun shows that -v may come with it.)
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"}}) {
        const Outcome run = testing::run(args);
        EXPECT_EQ(run.out, "boardflash " BOARDFLASH_PROJECT_VERSION "\n") << args[0];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithoutBannerAndStatusOne) {
    const Outcome help = testing::run({"--help"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: boardflash ")) << help.out;
    EXPECT_EQ(help.out.find(banner), std::string::npos);
    for (const char* needed : {"--port PORT", "--baud BAUD", "--board NAME", "--url IMAGE", "--version",
                               "all\nfour options", "Example:", "COM5", "/dev/serial/by-id/", "Exit status:"}) {
        EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--port", "COM5", "--help"}, {"--help", "--version"}}) {
        const Outcome run = testing::run(args);
        EXPECT_EQ(run.out, help.out) << args[0];
        EXPECT_EQ(run.status, 1);
    }

    // Every option the help names is one the parser knows.
    const std::regex optionName("--[a-z][a-z0-9-]*");
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), optionName); it != std::sregex_iterator();
         ++it) {
        named.insert(it->str());
    }
    EXPECT_GE(named.size(), 6u);
    for (const std::string& option : named) {
        const Outcome run = testing::run({option});
        EXPECT_EQ(run.err.find("not expected"), std::string::npos) << option << ": " << run.err;
    }
}

TEST(CommandLine, RejectedCommandLineShowsTheHelpsUsageAndNamesArgumentsAsTyped) {
    const std::string usage = usageOf(testing::run({"--help"}).out);
    ASSERT_TRUE(usage.starts_with("Usage: boardflash ")) << usage;
    // The -v rerun adds one -v of its own.
    const std::string twiceVerbose = std::getenv("BOARDFLASH_E2E_VERBOSE") != nullptr ? "3" : "2";
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--foo", "--bar"}, "The following arguments were not expected: --foo --bar"},
        {{"-x"}, "The following argument was not expected: -x"},
        {{"--foo=1", "--port", "COM5", "-x", "extra"}, "The following arguments were not expected: --foo=1 -x extra"},
        {{"--speed", "9600"}, "The following arguments were not expected: --speed 9600"},
        {{"--port"}, "--port: 1 required PORT missing"},
        // --port given again names another board; every other value option once.
        {{"--baud", "1", "--baud", "2"}, "--baud: At Most 1 required but received 2"},
        {{"--plan", "a.csv", "--plan", "b.csv"}, "--plan: At Most 1 required but received 2"},
        {{"--retry", "1", "--retry", "1"}, "--retry: At Most 1 required but received 2"},
        {{"--retry", "-1"}, "--retry: Value -1 not in range 0 to 100"},
        {{"--port", "A", "B"}, "The following argument was not expected: B"},
        // Flags too: twice is rejected, under either name.
        {{"--verbose", "--verbose", "--version"}, "--verbose: At Most 1 required but received " + twiceVerbose},
        {{"-v", "--verbose", "--version"}, "--verbose: At Most 1 required but received " + twiceVerbose},
        {{"--trace", "--trace", "--version"}, "--trace: At Most 1 required but received 2"},
        {{"--list-ports", "--list-ports"}, "--list-ports: At Most 1 required but received 2"},
        {{"--version", "--version"}, "--version: At Most 1 required but received 2"},
        // An empty value after "=" is named, not the next argument.
        {{"--port=", "--baud", "115200"}, "--port= has no value: give one after the = (--port=VALUE)"},
        {{"--port", "A", "--url=", "fw.bin"}, "--url= has no value: give one after the = (--url=VALUE)"},
        {{"--port", "A", "--history=", "--check"}, "--history= has no value: give one after the = (--history=VALUE)"},
        {{"--history", "h.db", "--label="}, "--label= has no value: give one after the = (--label=VALUE)"},
        {{"--history", "h.db", "--operator="}, "--operator= has no value: give one after the = (--operator=VALUE)"},
        {{"--history", "h.db", "--station="}, "--station= has no value: give one after the = (--station=VALUE)"},
        {{"--port", "A", "--jobs="}, "--jobs= has no value: give one after the = (--jobs=VALUE)"},
        // Nor is the next option ever taken for the record's value.
        {{"--port", "A", "--history", "--check"}, "--history has no value: --check is an option (give the value after --history)"},
        {{"--port", "A", "--history", ""}, "--history has no value: give a SQLite file or a postgresql:// URL after it"},
        {{"--history", "h.db", "--label", "--check"}, "--label has no value: --check is an option (give the value after --label)"},
        // --version and --list-ports answer alone: an upload's options with them are a mistake.
        {{"--port", "COM5", "--version", "--baud", "9600"}, "--version answers on its own: --port does not go with it"},
        {{"--list-ports", "--plan", "p.csv"}, "--list-ports answers on its own: --plan does not go with it"},
        {{"--list-ports", "--trace"}, "--list-ports answers on its own: --trace does not go with it"},
        {{"--list-ports", "--version"}, "--version answers on its own: --list-ports does not go with it"},
        {{"--version", "--history", "h.db"}, "--version answers on its own: --history does not go with it"},
        {{"--list-ports", "--label", "SN-1"}, "--list-ports answers on its own: --label does not go with it"},
        // --init-history makes the record's schema and nothing else.
        {{"--init-history"}, "--init-history makes the schema of the record --history DEST names: give it"},
        {{"--history", "h.db", "--init-history", "--port", "A"}, "--init-history answers on its own: --port does not go with it"},
    };
    for (const auto& c : cases) {
        const Outcome run = testing::run(c.args);
        EXPECT_EQ(run.err, usage + "boardflash: error: " + c.error + "\n") << c.args[0];
        EXPECT_EQ(run.out, "") << c.args[0];
        EXPECT_EQ(run.status, 1) << c.args[0];
    }
}

// A terminal whose output is stopped (Ctrl-S) blocks every write to it. Ctrl-C
// pressed meanwhile is heard: once the terminal goes on (Ctrl-Q), the version
// line is whole and the run ends with status 1, as every interrupted run does.
TEST(CommandLine, CtrlCWhileVersionIsBlockedOnAStoppedTerminalEndsWithStatusOne) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);

    std::string program = BOARDFLASH_BIN;
    std::string option = "--version";
    char* argv[] = {program.data(), option.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, terminal, 1);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = -1;
    ::usleep(300000);
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "--version was not blocked";
    ::kill(child, SIGINT);
    ::usleep(200000);
    ASSERT_EQ(::tcflow(terminal, TCOON), 0);
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
        ::usleep(10000);
        ended = ::waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the run did not end within 5 s of the terminal going on";
    } else {
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        char shown[64] = {};
        const ssize_t n = ::read(master, shown, sizeof shown - 1);
        EXPECT_EQ(std::string(shown, n > 0 ? static_cast<std::size_t>(n) : 0),
                  "boardflash " BOARDFLASH_PROJECT_VERSION "\r\n");
    }
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace boardflash
