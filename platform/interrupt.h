// Ctrl-C from the console: noted at once, raised as Interrupted by the next wait.
#pragma once

namespace boardflash {

void installInterruptHandler();
bool interruptRequested();

}  // namespace boardflash
