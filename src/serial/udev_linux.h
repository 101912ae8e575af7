// What udev knows of the machine's devices, through libudev: its database
// where udev runs, and the news of devices coming and going.
#pragma once

#include <string>

namespace boardflash {

// The udev database's ID_PATH for the tty of this name ("ttyUSB0"); empty
// where udev does not run or does not know it.
std::string udevSlot(const std::string& ttyName);

// Whether udev runs here and tells of devices as they come and go: not in a
// container that has no udev of its own.
bool udevRunning();

}  // namespace boardflash
