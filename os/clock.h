// The clock and pauses of the running program.
#pragma once

#include <cstdio>
#include <string>

#include "os/cancel.h"
#include "protocol/port.h"

namespace boardflash {

// A monotonic clock in seconds; its pauses end early with Interrupted once
// the cancellation is requested.
Clock systemClock(const Cancel& cancel);

// Seconds as messages show them: "5", "2.5". Here, below the sockets and the
// remote ports that both name their bounds.
inline std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace boardflash
