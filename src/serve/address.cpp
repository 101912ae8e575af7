/*
 * Turns the --serve argument into a host and port, and formats and classifies hosts for the
 * server. parseServeAddress tries three shapes in order: a bracketed IPv6 address, ADDR:PORT split
 * at the last colon, or a bare port that keeps the default loopback host. portOf checks the port
 * text for all three. authority and isLoopback work on the host text alone and resolve no name.
 */
#include "serve/address.h"

#include <stdexcept>

namespace boardflash {

namespace {

std::uint16_t portOf(const std::string& text, const std::string& whole) {
    // The length test runs before stoul so that stoul only ever sees five digits at most; "70000"
    // passes it and fails the range test, and "host:" leaves an empty port that fails at once.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > 65535) {
        throw std::invalid_argument("--serve " + whole + ": the port must be a number from 0 to 65535");
    }
    return static_cast<std::uint16_t>(std::stoul(text));
}

}  // namespace

ServeAddress parseServeAddress(const std::string& text) {
    ServeAddress address;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        // close == 1 is "[]:", an empty address.
        if (close == std::string::npos || close == 1) {
            throw std::invalid_argument("--serve " + text + ": write an IPv6 address as [ADDR]:PORT");
        }
        address.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.host.empty() || address.host.find(':') != std::string::npos) {
            throw std::invalid_argument("--serve " + text + ": give PORT, ADDR:PORT or [IPV6]:PORT");
        }
    }
    address.port = portOf(port, text);
    return address;
}

std::string authority(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isLoopback(const std::string& host) {
    // A prefix test: any host written as "127." followed by anything counts.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace boardflash
