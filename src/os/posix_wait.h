// Waiting on a descriptor under a deadline, always watching a cancellation.
#pragma once

#include "os/cancel.h"

namespace boardflash {

// Seconds on the monotonic clock.
double monotonicNow();

// Waits until fd (ignored when negative) reports one of `events` or the
// monotonic deadline passes. Returns the reported events, 0 on timeout.
// Throws Interrupted as soon as the cancellation is requested.
short waitUntil(int fd, short events, double deadline, const Cancel& cancel);

// Asks the kernel to end pauses on time rather than batch wake-ups.
void tightenTimerSlack();

// The descriptor that becomes readable once the cancellation is requested, or -1.
int wakeFd(const Cancel& cancel);

}  // namespace boardflash
