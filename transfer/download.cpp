#include "transfer/download.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/serial.h"
#include "protocol/frame.h"
#include "protocol/replies.h"
#include "transfer/except_flag.h"
#include "transfer/watch.h"

namespace boardflash {

namespace {

constexpr std::size_t readLen = 4096;
constexpr double openPause = 1.0;
constexpr double beginPause = 0.100;
constexpr double dataPause = 0.010;

const Bytes identifyPayload{'B', 'o', 'a', 'r', 'd'};
const Bytes beginPayload{'b', 'e', 'g', 'i', 'n', ':'};
const Bytes endPayload{'e', 'n', 'd', '.'};

struct SizeTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Division first, in double precision: the progress marks depend on exactly
// this rounding.
double percentage(std::uint64_t templen, std::uint64_t fsize) {
    return static_cast<double>(templen) / static_cast<double>(fsize) * 100;
}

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

// What the guarded steps leave behind for the report.
struct Progress {
    std::uint64_t templen = 0;
    bool failed = false;
};

std::string dataStep(std::uint64_t templen, std::size_t chunkLen, std::uint64_t fsize, int cscrc) {
    const std::uint64_t k = templen / readLen + 1;
    const std::uint64_t n = (fsize + readLen - 1) / readLen;
    return "data frame " + std::to_string(k) + " of " + std::to_string(n) + " (type " + std::to_string(cscrc) +
           ", image bytes " + std::to_string(templen) + " to " + std::to_string(templen + chunkLen - 1) + ")";
}

// Identify, size, begin, the data frames and end. Exactly fsize bytes are
// sent, whatever the file does meanwhile; a file that ends early is a failure.
void exchange(const Port& serial, const Clock& clock, std::ostream& out, ImageFile& image,
              std::uint64_t fsize, const Bytes& boardName, Progress& progress, Watch& watch) {
    watch.begin("the identify frame", true);
    writeFrame(serial, packet(identifyPayload, identifyPayload.size(), typeIdentify));
    waitBoardEcho(serial, clock, boardName);
    watch.begin("the size frame");
    sendConfirmed(serial, clock, sizeFrame(fsize));
    watch.begin("the begin frame");
    sendConfirmed(serial, clock, packet(beginPayload, beginPayload.size(), typeBegin));
    watch.pause("the pause after the begin frame, which the board accepted");
    clock.sleep(beginPause);

    int cscrc = firstDataType;
    int count = 1;
    Bytes chunk;
    while (progress.templen < fsize) {
        const auto chunkLen = static_cast<std::size_t>(std::min<std::uint64_t>(readLen, fsize - progress.templen));
        watch.begin(dataStep(progress.templen, chunkLen, fsize, cscrc));
        readChunk(image, chunkLen, chunk);
        sendConfirmed(serial, clock, packet(chunk, chunk.size(), static_cast<std::uint8_t>(cscrc)));
        ++watch.dataFrames;
        watch.pause("the pause after " + watch.step + ", which the board accepted");
        progress.templen += chunk.size();
        clock.sleep(dataPause);
        if (percentage(progress.templen, fsize) >= 2 * count) {
            ++count;
            out << '#';
        }
        out.flush();
        cscrc = cscrc + 1 == 256 ? firstDataType : cscrc + 1;
    }

    // The byte count becomes the full size only once the board took the end frame.
    progress.templen = 0;
    watch.begin("the end frame");
    sendConfirmed(serial, clock, packet(endPayload, endPayload.size(), typeEnd));
    progress.templen = fsize;
}

void report(std::ostream& out, const std::string& url, std::uint64_t fsize, const Progress& progress,
            double seconds) {
    const bool done = !progress.failed && progress.templen == fsize;
    // An empty image has nothing to divide by: it is all sent once the end frame is taken.
    const int percent = fsize == 0 ? (done ? 100 : 0) : static_cast<int>(percentage(progress.templen, fsize));
    char figures[64];
    std::snprintf(figures, sizeof figures, " | %d%% %.2fs\n", percent, seconds);
    out << figures << '\n'
        << "Wrote " << progress.templen << " bytes to flash!\n\n"
        << "Close input file " << url << "\n\n"
        << (done ? "Loading data done.  Thank you\n\n" : "Loading data fail.\n\n");
    out.flush();
}

}  // namespace

Environment systemEnvironment() {
    return Environment{openSerialPort, systemClock(), &std::cout, {}, {}};
}

void download(const Text& url, const Text& port, const Text& baud, const Text& board, const Environment& env) {
    std::ostream& out = *env.out;
    if (!url) {
        throw FileError("no image file given (--url)");
    }
    const std::uint64_t fsize = fileSize(*url);
    if (!board) {
        throw std::invalid_argument("no board name given (--board)");
    }
    Bytes boardName(board->begin(), board->end());
    boardName.push_back('\r');
    boardName.push_back('\n');

    out << "Open Serial port: " << port.value_or("None") << '\n'
        << "Get input file name: " << *url << '\n'
        << "Get input file size: " << fsize << '\n';
    out.flush();
    env.clock.sleep(openPause);
    ImageFile image = openImage(*url);

    const double start = env.clock.now();
    Progress progress;
    Watch watch;
    std::optional<Failure> failure;
    Port serial;  // stays open until the upload is over
    try {
        serial = env.openPort(port, baud);
        out << "Reading input file " << *url << '\n'
            << "Writing flash (" << fsize << " bytes):\n\n"
            << "Writing | ";
        out.flush();
        exchange(watched(serial, watch), env.clock, out, image, fsize, boardName, progress, watch);
    } catch (...) {
        progress.failed = true;
        exceptFlag = 1;
        failure = caughtFailure(std::current_exception(), watch, boardName);
        // Without a name the port is opened in name only and its first use
        // fails: that is the opening's failure.
        if (!port) {
            failure->step = "opening the port";
        } else if (failure->port.empty()) {
            failure->port = *port;
        }
    }
    closeImage(image);
    const double seconds = env.clock.now() - start;
    report(out, *url, fsize, progress, seconds);
    // Told after the report, so that on a terminal the cause does not break
    // into the progress line.
    if (failure && env.noteFailure) {
        env.noteFailure(*failure);
    } else if (!failure && env.noteDone) {
        env.noteDone(UploadFigures{fsize, watch.dataFrames, watch.writes - watch.frames, seconds});
    }
}

void download(const Text& url, const Text& port, const Text& baud, const Text& board) {
    download(url, port, baud, board, systemEnvironment());
}

}  // namespace boardflash
