// Speeds outside the termios table, where the system can set them (Linux: the
// kernel's termios2).
#pragma once

#include <cstdint>

namespace boardflash {

// Whether this system can set speeds outside the termios table.
bool customSpeeds();

// Sets both directions of the open tty to baud. Returns 0 or an errno value.
int setCustomSpeed(int fd, std::uint32_t baud);

}  // namespace boardflash
