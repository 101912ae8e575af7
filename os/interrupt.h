// Ctrl-C, a termination request or a hang-up: noted at once, raised as
// Interrupted by the next wait.
#pragma once

namespace boardflash {

void installInterruptHandler();
bool interruptRequested();

// What ended the run, in words: "interrupted by Ctrl-C", "terminated",
// "hang-up"; the first request wins.
const char* interruptCause();

}  // namespace boardflash
