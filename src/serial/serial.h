// Local serial ports: 8 data bits, no parity, 1 stop bit, no flow control,
// reads within the wire's read window.
#pragma once

#include <cstdint>
#include <string>

#include "os/cancel.h"
#include "protocol/port.h"
#include "protocol/wire.h"

namespace boardflash {

// What each platform provides: opens and locks the named port at a checked
// speed. Every wait on the port hears `cancel`. Different ports may be used
// on different threads at once; one port by one thread at a time.
Port openNamedPort(const std::string& name, std::uint32_t baud, const Cancel& cancel);

}  // namespace boardflash
