// Waiting on a kernel object under a deadline, always watching a cancellation.
#pragma once

// Keeps windows.h from defining min and max macros, which break std::min.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/cancel.h"

namespace boardflash {

// Seconds on the monotonic clock.
double monotonicNow();

// Waits until `object` (ignored when null) is signalled or the monotonic
// deadline passes. Returns true when signalled, false on timeout.
// Throws Interrupted as soon as the cancellation is requested.
bool waitUntil(HANDLE object, double deadline, const Cancel& cancel);

// The manual-reset event that is set once the cancellation is requested, or null.
HANDLE wakeEvent(const Cancel& cancel);

}  // namespace boardflash
