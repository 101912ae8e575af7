// Port names that lead to another machine: rfc2217://HOST:PORT and
// socket://HOST:PORT, HOST being a name, an IPv4 address or [an IPv6 address],
// with options as board farms pass them: ?OPTION&OPTION=VALUE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/remote_options.h"

namespace boardflash {

struct RemoteName {
    enum class Kind { rfc2217, raw } kind;
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port;
    RemoteOptions options{};
    bool operator==(const RemoteName&) const = default;
};

// Nothing for a name of neither form (a local serial port); throws PortError
// for a name of one form that does not say HOST:PORT, or that has an option
// this form does not know (the message names the known ones) or a bad value.
std::optional<RemoteName> parseRemoteName(const std::string& name);

}  // namespace boardflash
