// A port that tells about every frame it sends and every read it makes.
#pragma once

#include <functional>
#include <string>

#include "protocol/port.h"

namespace boardflash {

// Wraps any port: the bytes pass through unchanged, and `line` gets one line
// of text per write (the frame's first five bytes in hex, its length and its
// check byte) and per read (the bytes escaped, or nothing), each stamped with
// the milliseconds since the wrap.
Port tracedPort(Port port, const Clock& clock, std::function<void(const std::string&)> line);

}  // namespace boardflash
