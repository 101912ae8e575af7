// What --check prints: the boards that would run, each with the image's size,
// the speed and whether it could start, and a closing line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/plan.h"

namespace boardflash {

struct CheckRow {
    std::optional<std::uint64_t> bytes;  // the image's size; none when it could not be read
    std::string baud;
    std::optional<std::string> problem;  // none: the board could start
};

// What the run needs besides the boards (the record), as a row of its own:
// `what` in the port column, `name` in the image column.
struct RunCheckRow {
    std::string what;
    std::string name;
    std::optional<std::string> problem;
};

// port, board, image, bytes, baud, check: a header and a row per board, then
// one per thing the run needs, the columns aligned; "ready" or the first
// thing that stands in the way.
std::string checkTable(const std::vector<PlannedBoard>& boards, const std::vector<CheckRow>& rows,
                       const std::vector<RunCheckRow>& needs = {});

// "3 of 4 boards could start, 1 could not; nothing was flashed".
std::string checkClosingLine(const std::vector<CheckRow>& rows);

}  // namespace boardflash
