// The words of a failed POSIX call.
#pragma once

#include <cstring>
#include <string>

namespace boardflash {

// "what: reason", the form every POSIX failure takes in what().
inline std::string osError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace boardflash
