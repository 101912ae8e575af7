// The run on a terminal: one line per board (port, board, a bar, percent,
// state and the short cause), redrawn in place by one thread of its own at
// most ten times a second. The boards' threads only note their state under a
// lock held for a copy, never while anything is written.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "os/console.h"
#include "report/board_status.h"

namespace boardflash {

// The terminal's size as it is now, asked before every drawing.
using TerminalSizeNow = std::function<TerminalSize()>;

// The drawing fits the terminal: no line as wide as it, so none wraps, and
// fewer lines than it has rows, so that moving back up over them never hits
// the top and a redraw never scrolls a stale drawing out of sight.
View terminalView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe,
                  TerminalSizeNow size);

// One board's line as drawn, without the escape codes; `port` is its label
// in the port column.
std::string terminalLine(const std::string& port, const PlannedBoard& board, const BoardStatus& status,
                         std::size_t portWidth, std::size_t boardWidth, std::size_t columns);

// The lines of one drawing, fewer than the terminal's rows: every board's
// when they fit; else the first boards in the order given and a last line
// that counts the others by state.
std::vector<std::string> terminalLines(const std::vector<PlannedBoard>& boards, const std::vector<BoardStatus>& status,
                                       TerminalSize size);

}  // namespace boardflash
