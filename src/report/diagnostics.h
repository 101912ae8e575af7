// What -v, --trace and --list-ports add: lines on standard error that say
// why an upload failed and how to fix it, and the list of ports. Standard
// output and the upload itself stay as they are.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "serial/ports.h"
#include "transfer/download.h"

namespace boardflash {

// What may fix the failure, where the program can tell.
std::vector<Note> failureHints(const Failure& failure);

// "boardflash: error: ..." and the notes after it, one line each.
std::string renderFailure(const Failure& failure, const std::vector<Note>& notes);
// The error line's text without its prefix and line end: where it happened, why.
std::string failureText(const Failure& failure);
std::string renderNotes(const std::vector<Note>& notes);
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
