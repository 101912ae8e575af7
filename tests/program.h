// Runs the built boardflash as a child process and collects what it prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace boardflash::testing {

struct Child {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;  // standard output read so far
    std::string err;
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
    double seconds = 0;
    std::string diagnostics;  // in the -v rerun: the whole standard error, err without what -v added
};

// Starts the program with these arguments (the program name is added), with
// the standard streams in `closed` (0, 1, 2) closed rather than piped. A
// wrapper command (e.g. setpriv with its options) runs the program when
// given, and `program` stands in for the built one when not empty.
Child start(const std::vector<std::string>& args, const std::vector<int>& closed = {},
            const std::vector<std::string>& wrapper = {}, const std::string& program = {});

// Reads standard output until it contains marker; false if the program ended
// or the time ran out first.
bool waitForOutput(Child& child, const std::string& marker, double seconds);

// Collects the rest of the output and the exit status; a program still running
// after `seconds` is killed (status 128 + 9).
Outcome finish(Child& child, double seconds);

Outcome run(const std::vector<std::string>& args, double seconds = 30);

// The console output with the report's seconds figure replaced by "X".
std::string withoutSeconds(const std::string& text);

}  // namespace boardflash::testing
