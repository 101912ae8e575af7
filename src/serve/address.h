// Where the live page is served: --serve [ADDR:]PORT. Without an address it
// is the loopback's, so that only this machine sees the page; another
// address is served only when given.
#pragma once

#include <cstdint>
#include <string>

namespace boardflash {

struct ServeAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port, told on standard error
};

// "8080", "0.0.0.0:8080", "localhost:8080", "[::1]:8080". Throws
// std::invalid_argument saying what is wrong.
ServeAddress parseServeAddress(const std::string& text);

// The address as a URL's authority: "127.0.0.1:8080", "[::1]:8080".
std::string authority(const std::string& host, std::uint16_t port);

// Whether only this machine can reach the host: 127.0.0.0/8, ::1, localhost.
bool isLoopback(const std::string& host);

}  // namespace boardflash
