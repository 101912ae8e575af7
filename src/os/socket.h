// TCP connections to other machines. Every wait has a deadline and hears the
// cancellation the connection was opened with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/cancel.h"
#include "os/stream.h"

namespace boardflash {

// Seconds that connecting to a server may take.
inline constexpr double connectBound = 5.0;

// Connects to the host (a name or an address) at the TCP port within `bound`
// seconds, with TCP_NODELAY (every frame and reply is small and waits for
// the other side) and keep-alive on. Throws PortError with the system's reason.
Stream connectTcp(const std::string& host, std::uint16_t port, const Cancel& cancel,
                  double bound = connectBound);

// The addresses a connection to the host at the TCP port would try, each as
// the bytes of its socket address: two names of one server share one. Looked
// up within `bound` seconds; throws PortError as connectTcp would.
std::vector<std::string> hostAddresses(const std::string& host, std::uint16_t port, const Cancel& cancel,
                                       double bound = connectBound);

}  // namespace boardflash
