// What the machine calls itself.
#pragma once

#include <string>

namespace boardflash {

// The machine's host name as UTF-8; empty when the system does not say.
std::string hostName();

}  // namespace boardflash
