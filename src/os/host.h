// What the machine calls itself, and where this user's state is kept.
#pragma once

#include <string>

namespace boardflash {

// The machine's host name as UTF-8; empty when the system does not say.
std::string hostName();

// This program's folder for what it keeps between runs: $XDG_STATE_HOME/boardflash,
// else ~/.local/state/boardflash (%LOCALAPPDATA%\boardflash on Windows); empty
// when the environment names no such place.
std::string stateFolder();

}  // namespace boardflash
