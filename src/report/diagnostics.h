// A failure in words, for every view that tells it; and what -v, --trace and
// --list-ports add: lines on standard error that say why an upload failed and
// how to fix it, and the list of ports. Standard output and the upload itself
// stay as they are.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "serial/ports.h"
#include "transfer/download.h"

namespace boardflash {

// A failure put into words, once, in parts that carry no prefix: each view
// adds its own. The -v lines put "boardflash: error: " before the cause and
// "boardflash: hint: " before each hint, the lines after the many-board table
// put the board's port after "boardflash: ", the --json error carries the
// parts as they are, and the views, the table and the report show the cause.
struct FailureWords {
    std::string cause;        // where it happened and why: one line, no line end
    std::vector<Note> hints;  // what may fix it, where the program can tell
};

// The one place a failure becomes words: a new kind of failure gets its cause
// and its hints here (diagnostics.cpp), and its code in failure_code.
FailureWords failureWords(const Failure& failure);

// The cause alone, as failureWords has it, for what shows no hints: the hints
// may ask the system (the ports present, the programs that hold one), which
// the views drawn while the boards run have no need of.
std::string failureCause(const Failure& failure);

// What begins each of the program's own lines on standard error.
inline const std::string linePrefix = "boardflash: ";

// The cause after "error: ", then each hint (or note) after its kind, one
// line each, every line after `prefix`.
std::string renderFailure(const FailureWords& words, const std::string& prefix);
std::string renderNotes(const std::vector<Note>& notes, const std::string& prefix);
// "boardflash: error: MESSAGE" for what fails with a message alone: a
// command line, a plan, a report file that cannot be written.
std::string errorLine(const std::string& message);
// The one line after a successful upload.
std::string renderFigures(const UploadFigures& figures);

// A sink that tells `err` why an upload failed, with hints, or its figures
// when it succeeded.
Sink verboseReport(std::ostream& err);

// The upload's context with verboseReport after its own sink and the notes on
// the port just opened; with trace, every frame and read too.
UploadContext verboseContext(UploadContext context, std::ostream& err, bool trace);

// A failure that ended the run before the transfer caught it.
void reportEarlyFailure(std::exception_ptr caught, std::ostream& err);

// One port per line, or "No serial ports found."
void printPorts(std::ostream& out, const std::vector<PortInfo>& ports);

}  // namespace boardflash
