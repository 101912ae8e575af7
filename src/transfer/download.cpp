#include "transfer/download.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "digest/sha256.h"
#include "os/clock.h"
#include "os/file.h"
#include "opening/open_port.h"
#include "protocol/frame.h"
#include "protocol/replies.h"
#include "transfer/console_report.h"
#include "transfer/except_flag.h"
#include "transfer/observer.h"

namespace boardflash {

namespace {

constexpr std::size_t readLen = 4096;
constexpr double openPause = 1.0;
constexpr double beginPause = 0.100;
constexpr double dataPause = 0.010;

const Bytes identifyPayload{'B', 'o', 'a', 'r', 'd'};
const Bytes beginPayload{'b', 'e', 'g', 'i', 'n', ':'};
const Bytes endPayload{'e', 'n', 'd', '.'};

// The image cannot go whole: it counts as an image that cannot be read.
struct SizeTooLarge : FileError {
    using FileError::FileError;
};

Bytes sizeFrame(std::uint64_t fsize) {
    if (fsize > UINT32_MAX) {
        throw SizeTooLarge("an image of " + std::to_string(fsize) + " bytes does not fit the 32-bit size field");
    }
    const Bytes size{
        static_cast<std::uint8_t>(fsize >> 24),
        static_cast<std::uint8_t>(fsize >> 16),
        static_cast<std::uint8_t>(fsize >> 8),
        static_cast<std::uint8_t>(fsize),
    };
    return packet(size, size.size(), typeSize);
}

std::uint64_t framesOf(std::uint64_t fsize) {
    return (fsize + readLen - 1) / readLen;
}

std::string dataStep(std::uint64_t templen, std::size_t chunkLen, std::uint64_t fsize, int cscrc) {
    const std::uint64_t k = templen / readLen + 1;
    return "data frame " + std::to_string(k) + " of " + std::to_string(framesOf(fsize)) + " (type " +
           std::to_string(cscrc) + ", image bytes " + std::to_string(templen) + " to " +
           std::to_string(templen + chunkLen - 1) + ")";
}

// The upload's sink as the exchange uses it: a sink that throws is not heard
// again, and the upload goes on.
struct Teller {
    Sink sink;
    void operator()(const Event& event) {
        if (!sink) {
            return;
        }
        try {
            sink(event);
        } catch (...) {
            sink = nullptr;
        }
    }
};

// A frame other than data begins.
void enter(Observer& observer, Teller& tell, const char* what, Stage stage, bool echo = false) {
    observer.begin(what, echo);
    observer.stage = stage;
    observer.frame = 0;
    tell(Step{stage});
}

// Identify, size, begin, the data frames and end. Exactly fsize bytes are
// sent, whatever the file does meanwhile; a file that ends early is a failure,
// and so is one whose bytes sent are not those of its fingerprint: the end
// frame, which would have the board take them, never goes.
void exchange(const Port& serial, const Clock& clock, Teller& tell, ImageFile& image, std::uint64_t fsize,
              const std::optional<Sha256Digest>& fingerprint, const Bytes& boardName, std::uint64_t& templen,
              std::uint64_t& accepted, Observer& observer, Sha256Digest& sentDigest) {
    const std::uint64_t frames = framesOf(fsize);
    enter(observer, tell, "the identify frame", Stage::identifying, true);
    writeFrame(serial, packet(identifyPayload, identifyPayload.size(), typeIdentify));
    waitBoardEcho(serial, clock, boardName);
    // The server's negotiation comes on connecting, before any answer of the
    // board, so by now it has been seen if there is one; whether it came
    // before or with the echo is timing. Going on would have the server eat
    // the image's 0xFF bytes: the sign decides here, every time.
    if (observer.rawRemote && beginsWithTelnet(observer.streamStart)) {
        throw PortError("the server speaks telnet, which a raw socket:// connection does not",
                        PortFault::negotiation, {});
    }
    enter(observer, tell, "the size frame", Stage::sizing);
    sendConfirmed(serial, clock, sizeFrame(fsize));
    enter(observer, tell, "the begin frame", Stage::beginning);
    sendConfirmed(serial, clock, packet(beginPayload, beginPayload.size(), typeBegin));
    observer.pause("the pause after the begin frame, which the board accepted");
    clock.sleep(beginPause);

    int cscrc = firstDataType;
    Bytes chunk;
    Sha256 sent;
    if (templen < fsize) {
        tell(Step{Stage::writing});
    }
    observer.stage = Stage::writing;
    while (templen < fsize) {
        const auto chunkLen = static_cast<std::size_t>(std::min<std::uint64_t>(readLen, fsize - templen));
        observer.begin(dataStep(templen, chunkLen, fsize, cscrc));
        observer.frame = templen / readLen + 1;
        readChunk(image, chunkLen, chunk);
        sha256Update(sent, chunk);
        sendConfirmed(serial, clock, packet(chunk, chunk.size(), static_cast<std::uint8_t>(cscrc)));
        ++observer.dataFrames;
        observer.pause("the pause after " + observer.step + ", which the board accepted");
        templen += chunk.size();
        accepted = templen;
        clock.sleep(dataPause);
        tell(Progress{observer.frame, frames, templen, fsize});
        cscrc = cscrc + 1 == 256 ? firstDataType : cscrc + 1;
    }

    // The byte count becomes the full size only once the board took the end frame.
    templen = 0;
    sentDigest = sha256Final(sent);
    if (!fingerprint || sentDigest != *fingerprint) {
        observer.step = "the end frame";
        throw ImageChanged("not sent: the image file changed while it was being written (the bytes sent are not "
                           "the ones read before the upload began)");
    }
    enter(observer, tell, "the end frame", Stage::ending);
    sendConfirmed(serial, clock, packet(endPayload, endPayload.size(), typeEnd));
    templen = fsize;
}

std::string textOf(const std::optional<Sha256Digest>& digest) {
    return digest ? digestText(*digest) : std::string();
}

// The part before the port is opened: failures here end the upload without a
// report. Returns the board name as the echo must read.
Bytes prepare(const UploadRequest& request, const UploadContext& context, Teller& tell, std::uint64_t& fsize,
              std::optional<Sha256Digest>& fingerprint) {
    if (!request.url) {
        throw FileError("no image file given (--url)", FileFault::notGiven);
    }
    fsize = fileSize(*request.url);
    if (!request.board) {
        throw NoBoardName("no board name given (--board)");
    }
    Bytes boardName(request.board->begin(), request.board->end());
    boardName.push_back('\r');
    boardName.push_back('\n');
    const Fingerprint& read = context.fingerprint ? context.fingerprint : imageFingerprint;
    fingerprint = read(*request.url, fsize, context.cancel);
    const std::string shown = request.source.value_or(*request.url);
    // Proven before the run began, and changed since: nothing goes to the board.
    if (request.sha256 && fingerprint && digestText(*fingerprint) != *request.sha256) {
        throw DigestMismatch(shown, *request.sha256, digestText(*fingerprint));
    }
    tell(Begin{request.port, *request.board, shown, fsize, framesOf(fsize), textOf(fingerprint),
               request.source.value_or("")});
    return boardName;
}

}  // namespace

// The SHA-256 of the image's first fsize bytes, read from a file of its own
// before the port opens; nothing when they cannot be read whole (the file
// shrank, or went) or Ctrl-C came meanwhile: the upload then goes on as it
// would have without it, to fail where it always failed, or at the end.
// An image too large for the size frame is never read: it fails there.
std::optional<Sha256Digest> imageFingerprint(const std::string& path, std::uint64_t fsize, const Cancel& cancel) {
    if (fsize > UINT32_MAX) {
        return std::nullopt;
    }
    Sha256 state;
    try {
        ImageFile file = openImage(path);
        Bytes chunk;
        for (std::uint64_t done = 0; done < fsize; done += chunk.size()) {
            if (cancelRequested(cancel)) {
                return std::nullopt;
            }
            // In the data frames' pieces: with many boards at once, every
            // upload reads its image at the same moment, and memory stays flat.
            readChunk(file, static_cast<std::size_t>(std::min<std::uint64_t>(readLen, fsize - done)), chunk);
            sha256Update(state, chunk);
        }
    } catch (const FileError&) {
        return std::nullopt;
    }
    return sha256Final(state);
}

UploadContext systemContext(const Cancel& cancel, Sink sink) {
    const auto open = [cancel](const Text& port, const Text& baud) { return openPort(port, baud, cancel); };
    return UploadContext{open, systemClock(cancel), std::move(sink), cancel, {}};
}

UploadOutcome upload(const UploadRequest& request, const UploadContext& context) {
    Teller tell{context.sink};
    UploadOutcome outcome;
    std::uint64_t fsize = 0;
    Bytes boardName;
    std::optional<Sha256Digest> fingerprint;
    ImageFile image;
    try {
        boardName = prepare(request, context, tell, fsize, fingerprint);
        context.clock.sleep(openPause);
        image = openImage(*request.url);
    } catch (...) {
        outcome.early = std::current_exception();
        outcome.failure = failureOf(outcome.early);
        tell(End{false, 0, fsize, 0, 0, outcome.failure, false, std::nullopt, textOf(fingerprint),
                 request.source.value_or("")});
        return outcome;
    }

    const double start = context.clock.now();
    std::uint64_t templen = 0;
    std::uint64_t accepted = 0;
    Observer observer;
    // URL schemes are case-insensitive.
    observer.rawRemote = request.port && request.port->size() >= 9 &&
                         std::equal(request.port->begin(), request.port->begin() + 9, "socket://",
                                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    observer.resent = [&tell, &observer] {
        tell(Refused{observer.stage, observer.frame, observer.stepWrites - 1});
    };
    Sha256Digest sentDigest{};
    Port serial;  // stays open until the upload is over
    try {
        serial = context.openPort(request.port, request.baud);
        tell(Opened{});
        exchange(observed(serial, observer), context.clock, tell, image, fsize, fingerprint, boardName, templen, accepted,
                 observer, sentDigest);
        outcome.success = templen == fsize;
    } catch (...) {
        outcome.failure = caughtFailure(std::current_exception(), observer, boardName);
        // Without a name the port is opened in name only and its first use
        // fails: that is the opening's failure.
        if (!request.port) {
            outcome.failure->step = "opening the port";
        } else if (outcome.failure->port.empty()) {
            outcome.failure->port = *request.port;
        }
    }
    closeImage(image);
    const double seconds = context.clock.now() - start;
    outcome.reportDue = true;
    std::optional<UploadFigures> figures;
    if (outcome.success) {
        figures = UploadFigures{fsize, observer.dataFrames, observer.writes - observer.frames, seconds, digestText(sentDigest)};
    }
    tell(End{outcome.success, templen, fsize, accepted, seconds, outcome.failure, true, figures, textOf(fingerprint),
             request.source.value_or("")});
    return outcome;
}

void download(const Text& url, const Text& port, const Text& baud, const Text& board, const Environment& env) {
    const Sink notes = [&env](const Event& event) {
        const End* end = std::get_if<End>(&event);
        if (end == nullptr || !end->reportDue) {
            return;
        }
        if (end->failure && env.noteFailure) {
            env.noteFailure(*end->failure);
        } else if (end->figures && env.noteDone) {
            env.noteDone(*end->figures);
        }
    };
    const UploadOutcome outcome =
        upload(UploadRequest{url, port, baud, board, std::nullopt, std::nullopt}, UploadContext{env.openPort, env.clock, bothSinks(consoleReport(*env.out), notes), Cancel{}, {}});
    if (outcome.early) {
        std::rethrow_exception(outcome.early);
    }
    if (!outcome.success) {
        exceptFlag = 1;
    }
}

}  // namespace boardflash
