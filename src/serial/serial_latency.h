// USB serial adapters that batch short replies (FTDI chips hold them up to
// their latency timer) are asked to pass them on at once.
#pragma once

namespace boardflash {

// Sets the port's low-latency flag; true when this call set it. Ports that
// have no such flag (pseudo-terminals) or refuse it are left as they are.
bool requestLowLatency(int fd);

// Clears the flag again, for a port on which requestLowLatency returned true.
void releaseLowLatency(int fd);

}  // namespace boardflash
