// Why an upload failed, or what it achieved, as plain data: filled where it
// happens, put into words in one place.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fetch/fetch_error.h"
#include "protocol/port.h"

namespace boardflash {

inline constexpr std::size_t receivedKept = 64;  // bytes of a wrong answer kept for the user

// What a failure concerns where the port's fault and the board's answers do
// not tell: the image, the board name, an interruption (Ctrl-C, SIGTERM, SIGHUP).
// beforeFailed: the command run before the upload (--before) failed or
// outlasted its timeout, so the port was never opened.
// imageChanged: the bytes sent differ from the image's bytes when the upload
// began (the file was rewritten meanwhile), so the end frame never went.
// fetchFailed: the image's web address gave no image; imageDigestMismatch:
// the image is not the one whose SHA-256 was asked for; manifest: the
// manifest cannot be used or names no image for the board.
enum class Cause {
    other, noImage, imageNotFound, imageUnreadable, noBoardName, interrupted, imageChanged,
    fetchFailed, imageDigestMismatch, manifest, beforeFailed,
};

// The image's bytes, hashed as they were sent, are not the ones hashed before
// the port opened.
struct ImageChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No --board: there is no echo to wait for.
struct NoBoardName : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Failure {
    // Where: "opening the port", "the identify frame", "data frame 3 of 3
    // (type 6, image bytes 8192 to 9999)", ...; empty before the port is opened.
    std::string step;
    // The failure's own words; for port and file errors the operating system's.
    std::string reason;
    bool timedOut = false;           // the board did not answer within the reply deadline
    std::optional<Bytes> expected;   // the board echo that was waited for
    Bytes received;                  // what came instead since the frame last went out
    bool receivedCut = false;        // received holds only the last receivedKept bytes
    int refusals = 0;                // how often the board answered "NO" to this frame
    double refusingSeconds = 0;      // when refusals alone failed the upload: over how long
    PortFault fault = PortFault::other;
    std::string port;                // the port as given, when there was one
    std::vector<std::string> candidates;  // the ports an ambiguous port name fits
    bool telnetAtStart = false;      // the first bytes from the port were a telnet command
    bool identifyRefused = false;    // the loader answered "NO\r\n" where the board's name was awaited
    Cause cause = Cause::other;
    std::string signal;              // for an interruption: what came ("ctrl_c", "terminate", "hang_up", ...)
    std::string imageSource;         // the image's web address as given, when it has one
    FetchFault fetchFault = FetchFault::network;  // for fetchFailed: what went wrong
    int httpStatus = 0;              // for fetchFailed: the server's HTTP error status, 0 for none
    std::string expectedSha256;      // for imageDigestMismatch: the digest asked for
    std::string actualSha256;        // and the one the image has
};

// The figures of a successful upload.
struct UploadFigures {
    std::uint64_t bytes = 0;
    int dataFrames = 0;
    int framesResent = 0;
    double seconds = 0;
    std::string imageSha256;  // of the bytes sent, lower-case hex
};

// The cause carried by a caught exception, without step or bytes.
Failure failureOf(std::exception_ptr caught);

}  // namespace boardflash
