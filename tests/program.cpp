/*
 * Runs the built boardflash binary as a child, with standard input on /dev/null and standard
 * output and error on pipes, then drains both pipes with poll until a marker shows, both pipes
 * close or a deadline passes. start returns a Child; waitForOutput and finish pump its pipes into
 * Child::out and Child::err; finish then kills a child still writing at its deadline, reaps it and
 * turns the wait status into an Outcome. When BOARDFLASH_E2E_VERBOSE is set, every run gets -v,
 * and finish takes the "boardflash: " lines out of standard error and checks them. withoutSeconds
 * blanks the timing figure so console output can be compared exactly.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <stdexcept>

// The child gets the test process's environment, BOARDFLASH_E2E_VERBOSE included.
extern char** environ;

namespace boardflash::testing {

namespace {

// A steady clock is used, so deadlines are not moved by changes to the wall clock.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reads what is there from the open pipes, waiting at most `seconds`.
void pump(Child& child, double seconds) {
    // A stream already closed holds -1, and poll ignores negative descriptors, so only open pipes
    // are watched.
    pollfd fds[2] = {{child.outFd, POLLIN, 0}, {child.errFd, POLLIN, 0}};
    // The timeout is clamped at zero, so a deadline already past still polls once without waiting.
    if (::poll(fds, 2, static_cast<int>(std::max(seconds, 0.0) * 1000)) <= 0) {
        return;
    }
    int* owners[2] = {&child.outFd, &child.errFd};
    std::string* sinks[2] = {&child.out, &child.err};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP alone also sets revents; the read then returns 0 and the pipe is closed.
        if (fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        // At most 4096 bytes per stream per call; the callers keep looping for more.
        const ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
            ::close(*owners[i]);
            *owners[i] = -1;
        }
    }
}

bool verboseRerun() {
    // The variable is read once per process, so every run in the process agrees on whether -v is
    // added.
    static const bool on = std::getenv("BOARDFLASH_E2E_VERBOSE") != nullptr;
    return on;
}

// What -v adds on standard error is taken off, so that every case's own checks
// hold as they are, and checked here: a failed upload says why in one error
// line, a successful one gives its figures and no error. A rejected command
// line is the parser's usage and error, and -v adds nothing to it.
void takeDiagnostics(Outcome& outcome) {
    if (outcome.err.starts_with("Usage: ")) {
        return;
    }
    std::istringstream lines(outcome.err);
    std::string kept;
    int errors = 0;
    int done = 0;
    for (std::string line; std::getline(lines, line);) {
        // Every "boardflash: " line is taken out of err, but it is still counted below.
        if (!line.starts_with("boardflash: ")) {
            kept += line + '\n';
        }
        errors += line.starts_with("boardflash: error: ") ? 1 : 0;
        done += line.starts_with("boardflash: done: ") ? 1 : 0;
    }
    outcome.diagnostics = outcome.err;
    outcome.err = kept;
    // "Begin loading:" on standard output shows that the upload started; only then is status 1
    // required to have exactly one error line, and status 0 none plus one done line.
    const bool uploadBegan = outcome.out.find("Begin loading:\n") != std::string::npos;
    if (uploadBegan && outcome.status == 1) {
        EXPECT_EQ(errors, 1) << outcome.diagnostics;
    }
    if (uploadBegan && outcome.status == 0) {
        EXPECT_EQ(errors, 0) << outcome.diagnostics;
        EXPECT_EQ(done, 1) << outcome.diagnostics;
    }
}

}  // namespace

Child start(const std::vector<std::string>& args, const std::vector<int>& closed,
            const std::vector<std::string>& wrapper, const std::string& program) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the parent's ends out of the child; dup2 in the file actions gives
    // descriptors 1 and 2 without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in order, so closing 1 or 2 here undoes the dup2 above and leaves that
    // stream closed.
    for (const int fd : closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }

    // posix_spawn does not search PATH, so argv[0] (the wrapper's first word, or the binary
    // itself) must be a usable path.
    std::vector<std::string> argv = wrapper;
    argv.push_back(program.empty() ? std::string(BOARDFLASH_BIN) : program);
    // -v goes right after the program name, ahead of the test's own arguments.
    if (verboseRerun()) {
        argv.push_back("-v");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);

    Child child;
    const int failed = ::posix_spawn(&child.pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    child.outFd = out[0];
    child.errFd = err[0];
    if (failed != 0) {
        throw std::runtime_error("cannot start " BOARDFLASH_BIN);
    }
    return child;
}

// Standard error is pumped as well while waiting, and false comes as soon as standard output
// closes, even before the deadline.
bool waitForOutput(Child& child, const std::string& marker, double seconds) {
    const double deadline = now() + seconds;
    while (child.out.find(marker) == std::string::npos) {
        if (child.outFd < 0 || now() > deadline) {
            return false;
        }
        pump(child, deadline - now());
    }
    return true;
}

Outcome finish(Child& child, double seconds) {
    const double started = now();
    const double deadline = started + seconds;
    while ((child.outFd >= 0 || child.errFd >= 0) && now() < deadline) {
        pump(child, deadline - now());
    }
    // Either pipe still open at the deadline means the child is killed; SIGKILL then gives status
    // 128 + 9 = 137.
    if (child.outFd >= 0 || child.errFd >= 0) {
        ::kill(child.pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    for (int* fd : {&child.outFd, &child.errFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    Outcome outcome;
    outcome.out = child.out;
    outcome.err = child.err;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // This timing starts when finish begins; run overwrites it with a time counted from before the
    // spawn.
    outcome.seconds = now() - started;
    if (verboseRerun()) {
        takeDiagnostics(outcome);
    }
    return outcome;
}

// Timed from before the spawn: the program may run a while before finish
// begins to wait, and a lower bound must count that time too.
Outcome run(const std::vector<std::string>& args, double seconds) {
    const double spawned = now();
    Child child = start(args);
    Outcome outcome = finish(child, seconds);
    outcome.seconds = now() - spawned;
    return outcome;
}

std::string withoutSeconds(const std::string& text) {
    // " | 42% 3.14s\n" becomes " | 42% Xs\n"; only a figure with exactly two decimals, followed by
    // "s" and a newline, is replaced.
    return std::regex_replace(text, std::regex(R"(( \| \d+% )\d+\.\d\ds\n)"), "$1Xs\n");
}

}  // namespace boardflash::testing
