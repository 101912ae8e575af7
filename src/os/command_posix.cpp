// The command in a process group of its own, so that a timeout or a
// cancellation ends the shell and everything it started.
#include "os/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/posix_wait.h"
#include "protocol/port.h"

// The process's environment, which is copied below with each entry named in `extra` left out and
// then added anew.
extern char** environ;

namespace boardflash {

namespace {

// Closes any end still open when it leaves scope, so every early return releases both ends.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void closeEnd(int end) {
        if (fds[end] >= 0) {
            ::close(fds[end]);
            fds[end] = -1;
        }
    }
};

// Keeps the last non-empty line of what came so far.
void keepLastLine(std::string& pending, std::string& last) {
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            last = line;
        }
    }
    // Text after the last newline stays in `pending` for the next read; callers append '\n' at the
    // end so that a final unterminated line still counts.
    pending.erase(0, start);
    // Caps `pending` at its last 4096 bytes, so a very long line without a newline keeps only its
    // tail.
    if (pending.size() > 4096) {
        pending.erase(0, pending.size() - 4096);
    }
}

// The negative pid signals the whole process group, whose id is the shell's pid; waitpid then
// reaps the shell, retrying when a signal interrupts it.
void endGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

CommandOutcome runShellCommand(const std::string& command, const CommandEnvironment& extra, double timeoutSeconds,
                               const Cancel& cancel) {
    CommandOutcome outcome;
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Compares "NAME=" exactly and with case: an extra "PATH" replaces "PATH=..." but not
        // "PATHX=...".
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&text](const auto& pair) {
            return text.compare(0, pair.first.size() + 1, pair.first + "=") == 0;
        });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // envp points into `entries`, which is not touched again before posix_spawn reads it.
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    Pipe errors;
    // Both ends close on exec; the dup2 in the child gives descriptor 2 a copy without that flag,
    // so only standard error carries the write end into the command.
    if (::pipe(errors.fds) != 0 || ::fcntl(errors.fds[0], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(errors.fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        return CommandOutcome{false, 0, false, {}, std::string("cannot make a pipe: ") + std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: standard output first takes the program's standard error, then standard
    // error takes the pipe. Swapped, standard output would also go into the pipe.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 puts the child in a new group whose id is its own pid, which endGroup and the kill
    // below rely on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // The command starts with no blocked signals and with these four at their default action,
    // whatever this process set for them.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return CommandOutcome{false, 0, false, {}, std::string("cannot start /bin/sh: ") + std::strerror(spawned)};
    }
    // Dropping this process's write end lets the read see end of file once the command's processes
    // have closed theirs.
    errors.closeEnd(1);

    const double deadline = monotonicNow() + timeoutSeconds;
    std::string pending;
    try {
        // Its standard error until it closes (the command and all it started are done with it)...
        for (;;) {
            // A result of 0 means the deadline passed; a requested cancellation throws
            // Interrupted, which the catch below handles.
            if (waitUntil(errors.fds[0], POLLIN, deadline, cancel) == 0) {
                outcome.timedOut = true;
                break;
            }
            char buffer[512];
            const ssize_t got = ::read(errors.fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            keepLastLine(pending, outcome.lastErrorLine);
        }
        // ...then the shell's own end.
        while (!outcome.timedOut) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // Example: a shell killed by SIGTERM (15) gives 143.
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                ::kill(-pid, SIGKILL);  // what it left running in its group
                pending += '\n';
                keepLastLine(pending, outcome.lastErrorLine);
                return outcome;
            }
            // Any other waitpid failure ends the loop; endGroup below still kills and reaps.
            if (done < 0 && errno != EINTR) {
                break;
            }
            const double now = monotonicNow();
            if (now >= deadline) {
                outcome.timedOut = true;
                break;
            }
            // Waits on no descriptor for at most 10 ms, so the loop looks at the shell again
            // without passing the deadline, while still hearing the cancellation.
            waitUntil(-1, 0, std::min(deadline, now + 0.01), cancel);
        }
    } catch (...) {
        // Interrupted, or any other throw, kills and reaps the group before it travels on.
        endGroup(pid);
        throw;
    }
    // The timeout path, or a failed waitpid, lands here.
    endGroup(pid);
    pending += '\n';
    keepLastLine(pending, outcome.lastErrorLine);
    return outcome;
}

}  // namespace boardflash
