// Text the user is to paste on a command line, as one word of the shell the
// system's users type into: unchanged when no character in it means anything
// to that shell, else quoted so that it arrives as it is.
#pragma once

#include <string>

namespace boardflash {

std::string shellWord(const std::string& text);

}  // namespace boardflash
