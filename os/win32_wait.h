// Waiting on a kernel object under a deadline, always watching for Ctrl-C.
#pragma once

// Keeps windows.h from defining min and max macros, which break std::min.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace boardflash {

// Seconds on the monotonic clock.
double monotonicNow();

// Waits until `object` (ignored when null) is signalled or the monotonic
// deadline passes. Returns true when signalled, false on timeout.
// Throws Interrupted as soon as Ctrl-C has been pressed.
bool waitUntil(HANDLE object, double deadline);

// The manual-reset event that the Ctrl-C handler sets, or null before the
// handler is installed.
HANDLE interruptEvent();

}  // namespace boardflash
