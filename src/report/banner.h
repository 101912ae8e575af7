// The six lines that begin a single upload's standard output. IDEs read them:
// their words and spacing stay as they are.
#pragma once

#include <ostream>

#include "transfer/events.h"

namespace boardflash {

// Absent values show as "None".
void printBanner(std::ostream& out, const Text& port, const Text& baud, const Text& board);

}  // namespace boardflash
