// The clock and pauses of the running program.
#pragma once

#include "os/cancel.h"
#include "protocol/port.h"

namespace boardflash {

// A monotonic clock in seconds; its pauses end early with Interrupted once
// the cancellation is requested.
Clock systemClock(const Cancel& cancel);

}  // namespace boardflash
