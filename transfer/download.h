// One upload of an image file to the board, with its console report.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "protocol/port.h"
#include "transfer/failure.h"

namespace boardflash {

using Text = std::optional<std::string>;  // an option's value, absent when not given

// What the upload stands on; tests put a scripted port and clock here.
struct Environment {
    std::function<Port(const Text& port, const Text& baud)> openPort;
    Clock clock;
    std::ostream* out;
    // Told the cause of a caught failure; the console report never shows it.
    std::function<void(const Failure&)> noteFailure;
    // Told the figures of an upload that succeeded.
    std::function<void(const UploadFigures&)> noteDone;
};

// The serial ports, clock and standard output of this machine.
Environment systemEnvironment();

// Failures before the image file is open travel to the caller and print
// nothing further. From the opening of the port on, every failure is caught:
// the report ends with the fail verdict and exceptFlag is set.
void download(const Text& url, const Text& port, const Text& baud, const Text& board, const Environment& env);
void download(const Text& url, const Text& port, const Text& baud, const Text& board);

}  // namespace boardflash
