#include <sys/prctl.h>

#include "os/posix_wait.h"

namespace boardflash {

// The kernel may wake a sleeper up to 50 us late to batch wake-ups; over
// thousands of 10 ms pauses that is a measurable part of an upload.
void tightenTimerSlack() {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace boardflash
