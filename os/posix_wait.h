// Waiting on a descriptor under a deadline, always watching for Ctrl-C.
#pragma once

namespace boardflash {

// Seconds on the monotonic clock.
double monotonicNow();

// Waits until fd (ignored when negative) reports one of `events` or the
// monotonic deadline passes. Returns the reported events, 0 on timeout.
// Throws Interrupted as soon as Ctrl-C has been pressed.
short waitUntil(int fd, short events, double deadline);

// Asks the kernel to end pauses on time rather than batch wake-ups.
void tightenTimerSlack();

// The read end of the pipe that the Ctrl-C handler writes to, or -1.
int interruptPipe();

// While one lives, Ctrl-C ends a system call that blocks in the kernel (a
// drain of the port's output, say) with EINTR instead of restarting it.
struct InterruptibleCalls {
    InterruptibleCalls();
    ~InterruptibleCalls();
    InterruptibleCalls(const InterruptibleCalls&) = delete;
    InterruptibleCalls& operator=(const InterruptibleCalls&) = delete;
};

}  // namespace boardflash
