// The command line and standard output as this program uses them.
#pragma once

#include <string>
#include <vector>

namespace boardflash {

// The command line as UTF-8 texts, program name first.
std::vector<std::string> commandLine(int argc, char** argv);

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

// The width of the terminal on standard output, 80 when it does not say.
int terminalColumns();

}  // namespace boardflash
