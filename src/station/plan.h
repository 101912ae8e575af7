// The boards of one run, as a plan file names them: CSV with a header line
// "port,board,image" and optional columns "baud", "label" and "sha256", one board per
// line. Parsing is a pure function over the text, so that every malformed
// form is refused before any port opens.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardflash {

struct PlannedBoard {
    std::string port;                 // as given, or a device a usb:VID:PID:* pattern matched
    std::string board;
    std::string image;                // a relative path is taken from the plan file's folder; a web address stands;
                                      // empty: the manifest's image for the board
    std::optional<std::string> baud;  // absent: --baud
    int line = 0;                     // in the plan file; 0 for boards named on the command line
    std::optional<std::string> label; // the plan's label column (a serial number scanned), absent when empty
    std::optional<std::string> sha256;  // the digest the image must have (64 lower-case hex digits)
    std::optional<std::string> source;  // the web address the image was fetched from, once it was
};

// A plan that cannot be used; line is 0 when the fault is the whole file's.
struct PlanError : std::runtime_error {
    PlanError(int where, const std::string& what)
        : std::runtime_error(where > 0 ? "line " + std::to_string(where) + ": " + what : what), line(where) {}
    int line;
};

// The boards of the plan, in its order. Blank lines and lines whose first
// character other than a space is "#" are skipped. The columns may come in
// any order; fields may be quoted ("a, b" and "" for a quote) and spaces
// around them are dropped. An image path that is not absolute is joined to
// `folder` (the plan file's folder; empty: as it stands). Throws PlanError
// naming the line: no header, an unknown or repeated column, a missing
// column, a line with too few or too many fields, an empty field, a speed
// that is not a positive decimal integer, a sha256 that is not 64 hex
// digits, a port named twice, no board. With `imagesOptional` (a manifest
// gives them) the image column and its fields may be left out.
std::vector<PlannedBoard> parsePlan(const std::string& text, const std::string& folder, bool imagesOptional = false);

}  // namespace boardflash
