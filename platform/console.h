// The command line and standard output as this program uses them.
#pragma once

#include <string>
#include <vector>

namespace boardflash {

// The command line as UTF-8 texts, program name first.
std::vector<std::string> commandLine(int argc, char** argv);

// Makes standard output carry UTF-8 text unchanged.
void prepareConsole();

}  // namespace boardflash
