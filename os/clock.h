// The clock and pauses of the running program.
#pragma once

#include "protocol/port.h"

namespace boardflash {

// A monotonic clock in seconds; its pauses end early with Interrupted on Ctrl-C.
Clock systemClock();

}  // namespace boardflash
