// A command line run through the system's shell (/bin/sh -c, cmd /c), with
// values handed over in its environment, never in its text; bounded by a
// timeout and by a cancellation, either of which ends the command and
// whatever it started.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "os/cancel.h"

namespace boardflash {

struct CommandOutcome {
    bool started = true;   // false: the shell itself could not be started (`error` says why)
    int status = 0;        // the exit status; on POSIX a signal N shows as 128 + N
    bool timedOut = false;
    std::string lastErrorLine;  // the last non-empty line it wrote on standard error
    std::string error;
};

using CommandEnvironment = std::vector<std::pair<std::string, std::string>>;

// Runs `command` with the program's environment plus `extra`; its standard
// output goes to the program's standard error, so that a --json stream stays
// clean. Throws Interrupted (after ending the command) once `cancel` is
// requested.
CommandOutcome runShellCommand(const std::string& command, const CommandEnvironment& extra, double timeoutSeconds,
                               const Cancel& cancel);

}  // namespace boardflash
