// One upload of an image file to the board, as a value: what it is asked,
// what it stands on, and the outcome it returns. What happens on the way goes
// to the sink it is given as events; nothing in it is shared with another
// upload running at the same time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "digest/sha256.h"
#include "os/cancel.h"
#include "protocol/port.h"
#include "transfer/events.h"
#include "transfer/failure.h"

namespace boardflash {

struct UploadRequest {
    Text url;  // the image file the upload reads
    Text port;
    Text baud;
    Text board;
    Text source;  // the web address the file was fetched from, which the report shows in its place
    Text sha256;  // the digest the image was proven to have: bytes read before the port opens must have it too
};

// The SHA-256 of an image file's first `size` bytes; nothing when they cannot
// be read whole or `cancel` was requested meanwhile.
using Fingerprint =
    std::function<std::optional<Sha256Digest>(const std::string& path, std::uint64_t size, const Cancel& cancel)>;

// Reads the file for it, in the data frames' pieces.
std::optional<Sha256Digest> imageFingerprint(const std::string& path, std::uint64_t size, const Cancel& cancel);

// What the upload stands on: the ports and clock of this machine, or a
// scripted port and clock in tests. Cancellation reaches the upload through
// them: a cancelled clock's pauses and a cancelled port's waits raise
// Interrupted.
struct UploadContext {
    std::function<Port(const Text& port, const Text& baud)> openPort;
    Clock clock;
    Sink sink;  // may be empty; a sink that throws is not heard again
    // Heard while the image is read for its fingerprint, where no wait is;
    // the default is never requested.
    Cancel cancel;
    // Where the image's fingerprint comes from: a run of many boards reads
    // each image once. Empty: imageFingerprint.
    Fingerprint fingerprint;
};

struct UploadOutcome {
    bool success = false;
    std::optional<Failure> failure;
    bool reportDue = false;  // as in End: false when the upload failed before the port was opened
    std::exception_ptr early;  // that failure as it was raised, for callers that rethrow it
};

// The ports and clock of this machine, every wait hearing `cancel`, with the given sink.
UploadContext systemContext(const Cancel& cancel, Sink sink);

// Runs the whole upload and never throws: every failure ends in the outcome
// and in the End event.
UploadOutcome upload(const UploadRequest& request, const UploadContext& context);

// The older form of one upload, with its console report on `out`.
struct Environment {
    std::function<Port(const Text& port, const Text& baud)> openPort;
    Clock clock;
    std::ostream* out;
    // Told the cause of a caught failure; the console report never shows it.
    std::function<void(const Failure&)> noteFailure;
    // Told the figures of an upload that succeeded.
    std::function<void(const UploadFigures&)> noteDone;
};

// Failures before the image file is open travel to the caller and print
// nothing further. From the opening of the port on, every failure is caught:
// the report ends with the fail verdict and exceptFlag is set.
void download(const Text& url, const Text& port, const Text& baud, const Text& board, const Environment& env);

}  // namespace boardflash
