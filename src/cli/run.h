// Where a run begins and ends: options, banner, one upload, exit status.
#pragma once

#include <string>
#include <vector>

namespace boardflash {

// Parses the command line (program name first), prints the banner, runs one
// upload and returns the exit status: 1 if anything failed, 0 otherwise.
// Every failure that reaches this level ends the run silently.
int main(const std::vector<std::string>& args);

// The program's entry: runs main and ends the process with its status.
[[noreturn]] void _main(int argc, char** argv);

}  // namespace boardflash
