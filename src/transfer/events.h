// What an upload tells as it goes: plain values handed to a sink, which puts
// them into words (the console report, the -v lines) or anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "transfer/failure.h"

namespace boardflash {

using Text = std::optional<std::string>;  // an option's value, absent when not given

// The image's size and the board's name are known; the port is not open yet.
struct Begin {
    Text port;
    std::string board;
    std::string image;        // the path or web address as given
    std::uint64_t bytes = 0;  // the size announced to the board
    std::uint64_t frames = 0; // data frames the image takes
    // The SHA-256 of the image's first `bytes` bytes as read before the port
    // opens, in lower-case hex; empty when they could not be read whole.
    std::string imageSha256;
    std::string imageSource;  // the web address the image was fetched from; empty for a file
};

// The port is open and the image file too: the exchange begins.
struct Opened {};

// The exchange moved on to another part.
enum class Stage { identifying, sizing, beginning, writing, ending };
struct Step {
    Stage stage;
};

// A data frame was accepted; every figure counts from the start of the upload.
struct Progress {
    std::uint64_t frame = 0;   // 1 for the first data frame
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;   // image bytes accepted so far
    std::uint64_t total = 0;
};

// The board answered NO and the frame goes again.
struct Refused {
    Stage stage;
    std::uint64_t frame = 0;  // the data frame's number, 0 for the other frames
    int refusals = 0;         // of this frame so far
};

// Exactly one per upload, whatever happened.
struct End {
    bool success = false;
    std::uint64_t bytes = 0;   // as the report counts them: the full size only once the end frame was taken
    std::uint64_t total = 0;
    std::uint64_t accepted = 0;  // image bytes the board accepted in data frames, whatever came after
    double seconds = 0;        // from the opening of the port
    std::optional<Failure> failure;
    // False for the failures before the port is opened, which end the run
    // without a report; true from the opening of the port on.
    bool reportDue = false;
    std::optional<UploadFigures> figures;  // on success
    std::string imageSha256;  // as in Begin: the image as it was when the upload began
    std::string imageSource;  // as in Begin
};

using Event = std::variant<Begin, Opened, Step, Progress, Refused, End>;

// Takes every event of one upload, on the upload's own thread, in order.
using Sink = std::function<void(const Event&)>;

// Both sinks, the first one first.
inline Sink bothSinks(Sink first, Sink second) {
    if (!first) {
        return second;
    }
    if (!second) {
        return first;
    }
    return [first = std::move(first), second = std::move(second)](const Event& event) {
        first(event);
        second(event);
    };
}

}  // namespace boardflash
