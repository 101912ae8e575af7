// Speeds outside the classic table, set through the kernel's termios2.
#pragma once

#include <cstdint>

namespace boardflash {

// Sets both directions of the open tty to baud. Returns 0 or an errno value.
int setCustomSpeed(int fd, std::uint32_t baud);

}  // namespace boardflash
