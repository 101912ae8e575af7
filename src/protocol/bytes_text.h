// Bytes and figures shown to a person: escaped text for replies, hex for
// frames, seconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace boardflash {

// In double quotes: printable ASCII as it is, \r \n \t \" \\ as in C, every
// other byte as \xNN ("ok\r\n", "\x00\xFF").
std::string quoted(std::span<const std::uint8_t> bytes);

// Upper-case hex pairs separated by blanks ("55 AA 10 00 06").
std::string hex(std::span<const std::uint8_t> bytes);

// Seconds as messages show them: "5", "2.5".
std::string secondsText(double seconds);

}  // namespace boardflash
