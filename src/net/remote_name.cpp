#include "net/remote_name.h"

#include <string_view>

#include "protocol/port.h"

namespace boardflash {

namespace {

std::uint16_t parsePort(std::string_view text, const std::string& name) {
    unsigned value = 0;
    // More than five characters or any non-digit leaves value at 0, which the range check refuses
    // along with an empty port and 0 itself. "00080" gives 80, and "65536" is refused.
    if (text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos) {
        for (const char c : text) {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
    }
    if (value == 0 || value > 65535) {
        throw PortError("no TCP port number (1 to 65535) at the end of " + name, PortFault::badName, name);
    }
    return static_cast<std::uint16_t>(value);
}

// URL schemes are case-insensitive: RFC2217:// is rfc2217://.
bool startsWithScheme(const std::string& name, std::string_view scheme) {
    if (name.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // Only A-Z in the name is folded, so the scheme must be written in lower case.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<RemoteName> parseRemoteName(const std::string& name) {
    static const std::pair<std::string_view, RemoteName::Kind> forms[] = {
        {"rfc2217://", RemoteName::Kind::rfc2217},
        {"socket://", RemoteName::Kind::raw},
    };
    for (const auto& [prefix, kind] : forms) {
        if (!startsWithScheme(name, prefix)) {
            continue;
        }
        // Everything after the first '?' goes to parseRemoteOptions; host and port come from the
        // part before it.
        const std::string_view full = std::string_view(name).substr(prefix.size());
        const std::size_t question = full.find('?');
        const std::string_view rest = full.substr(0, question);
        std::string_view host;
        std::string_view port;
        if (rest.starts_with('[')) {
            const std::size_t close = rest.find(']');
            // "[::1]:2217" gives host "::1" and port "2217". "[::1]" with no ":" right after the
            // bracket is refused.
            if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
                throw PortError("an IPv6 address needs the form [ADDRESS]:PORT: " + name, PortFault::badName, name);
            }
            host = rest.substr(1, close - 1);
            port = rest.substr(close + 2);
        } else {
            const std::size_t colon = rest.rfind(':');
            if (colon == std::string_view::npos) {
                throw PortError("the port name needs the form HOST:PORT: " + name, PortFault::badName, name);
            }
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) {
                throw PortError("an IPv6 address needs brackets, [ADDRESS]:PORT: " + name, PortFault::badName, name);
            }
        }
        // The host is not looked up here. Only an empty host, or one containing a space, tab, '/',
        // bracket, '@', '?' or '#', is refused.
        if (host.empty() || host.find_first_of(" \t/[]@?#") != std::string_view::npos) {
            throw PortError("no usable host in " + name, PortFault::badName, name);
        }
        const std::uint16_t number = parsePort(port, name);
        const RemoteOptions options = question == std::string_view::npos
                                          ? RemoteOptions{}
                                          : parseRemoteOptions(full.substr(question + 1),
                                                               kind == RemoteName::Kind::rfc2217, name);
        return RemoteName{kind, std::string(host), number, options};
    }
    return std::nullopt;
}

}  // namespace boardflash
