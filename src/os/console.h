// The command line and standard output as this program uses them.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace boardflash {

// The command line as UTF-8 texts, program name first.
std::vector<std::string> commandLine(int argc, char** argv);

// Overwrites with '*', in the process's own command line (what ps,
// /proc/PID/cmdline and the system's process lists show), the bytes of the
// argument `arg` that `spans` ([first, second) within it) cover. Called once
// the command line has been copied.
void hideInCommandLine(int argc, char** argv, const std::string& arg,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans);

// Puts /dev/null on any of standard input, output and error that is closed,
// before anything else opens a descriptor: otherwise the next file or pipe
// opened would take its number, and the console text would be written into it.
void guardStandardStreams();

// Makes standard output carry UTF-8 text unchanged.
void prepareConsole();

// Whether standard output is a terminal that takes the codes which move the
// cursor (not a file, a pipe or TERM=dumb); on Windows such codes are turned
// on when the console takes them.
bool outputIsTerminal();

struct TerminalSize {
    int rows = 24;
    int columns = 80;
    bool operator==(const TerminalSize&) const = default;
};

// The size of the terminal on standard output; 24 rows of 80 columns where it
// does not say.
TerminalSize terminalSize();

// From now on, note when the terminal on standard output changes size. Called
// once, before the threads of a run start: where the system tells of a resize
// by a signal (SIGWINCH), its handler is installed here, and stays.
void watchTerminalSize();

// Whether the terminal may have changed size since the last call, so that
// terminalSize() is worth asking again.
bool terminalResized();

}  // namespace boardflash
