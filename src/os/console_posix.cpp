#include "os/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace boardflash {

std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// The kernel shows the argument strings where the program started with them:
// overwriting them in place changes what every other user sees.
void hideInCommandLine(int argc, char** argv, const std::string& arg,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != arg) {
            continue;
        }
        for (const auto& [first, second] : spans) {
            std::memset(argv[i] + first, '*', std::min(second, arg.size()) - std::min(first, arg.size()));
        }
    }
}

void guardStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // open() takes the lowest free number, which is this one.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0) {
            return;
        }
    }
}

// A reader that goes away (an IDE closing its pipe) must not kill the upload
// midway with SIGPIPE: the upload goes on and the exit status stays 0 or 1.
void prepareConsole() {
    ::signal(SIGPIPE, SIG_IGN);
}

bool outputIsTerminal() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

TerminalSize terminalSize() {
    winsize size{};
    TerminalSize known;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        known.rows = size.ws_row > 0 ? size.ws_row : known.rows;
        known.columns = size.ws_col > 0 ? size.ws_col : known.columns;
    }
    return known;
}

namespace {

// Set by the handler, taken by whoever redraws; true at first, so that the
// first look reads the size.
std::atomic<bool> resized{true};

void onResize(int) {
    resized.store(true);
}

}  // namespace

// SA_RESTART: a resize in the middle of a write to a file or the console does
// not fail it; the waits of an upload already take EINTR from poll as a
// reason to look again.
void watchTerminalSize() {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
}

bool terminalResized() {
    return resized.exchange(false);
}

}  // namespace boardflash
