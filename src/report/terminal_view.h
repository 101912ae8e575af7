// The run on a terminal: one line per board (port, board, a bar, percent,
// state and the short cause), redrawn in place by one thread of its own at
// most ten times a second. The boards' threads only note their state under a
// lock held for a copy, never while anything is written.
#pragma once

#include <ostream>
#include <vector>

#include "report/board_status.h"

namespace boardflash {

// `columns` is the terminal's width: no line is longer, so none wraps and the
// redraw finds every line where it left it.
View terminalView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe, int columns);

// One board's line as drawn, without the escape codes.
std::string terminalLine(const PlannedBoard& board, const BoardStatus& status, std::size_t portWidth,
                         std::size_t boardWidth, std::size_t columns);

}  // namespace boardflash
