// Port names that lead to another machine: rfc2217://HOST:PORT and
// socket://HOST:PORT, HOST being a name, an IPv4 address or [an IPv6 address].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace boardflash {

struct RemoteName {
    enum class Kind { rfc2217, raw } kind;
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port;
    bool operator==(const RemoteName&) const = default;
};

// Nothing for a name of neither form (a local serial port); throws PortError
// for a name of one form that does not say HOST:PORT.
std::optional<RemoteName> parseRemoteName(const std::string& name);

}  // namespace boardflash
