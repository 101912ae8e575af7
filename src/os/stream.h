// A connected byte stream with deadlines: what the sockets give and the ports
// on other machines stand on.
#pragma once

#include <functional>

#include "protocol/port.h"

namespace boardflash {

// Deadlines are readings of the monotonic clock.
struct Stream {
    // Sends every byte before the deadline. Throws PortError when it cannot,
    // or when the connection is gone.
    std::function<void(const Bytes& bytes, double deadline)> send;
    // Returns what has arrived, waiting until the deadline for at least one
    // byte; once the deadline has passed, only what is there, without
    // waiting. Every call looks for a cancellation (Interrupted) first,
    // whether or not bytes wait. Throws PortError when the connection was
    // closed or reset: the device is gone.
    std::function<Bytes(double deadline)> receive;
};

}  // namespace boardflash
