/*
 * Builds the --check table and its closing line. All cells are collected first as rows of six
 * strings, then the widest cell of each column is measured, and finally each line is padded and
 * joined.
 */
#include "report/check_table.h"

#include <algorithm>
#include <array>

namespace boardflash {

std::string checkTable(const std::vector<PlannedBoard>& boards, const std::vector<CheckRow>& rows,
                       const std::vector<RunCheckRow>& needs) {
    using Line = std::array<std::string, 6>;
    std::vector<Line> lines{{"port", "board", "image", "bytes", "baud", "check"}};
    // Stops at the shorter of the two lists, so a board without a row is left out.
    for (std::size_t i = 0; i < boards.size() && i < rows.size(); ++i) {
        // The image column shows the source when it is set, otherwise the image; an unknown size
        // shows "-".
        lines.push_back({boards[i].port, boards[i].board, boards[i].source.value_or(boards[i].image),
                         rows[i].bytes ? std::to_string(*rows[i].bytes) : "-", rows[i].baud,
                         rows[i].problem.value_or("ready")});
    }
    for (const RunCheckRow& need : needs) {
        // A need fills the port and image columns and leaves board, bytes and baud blank.
        lines.push_back({need.what, "", need.name, "", "", need.problem.value_or("ready")});
    }
    std::array<std::size_t, 6> widths{};
    for (const Line& line : lines) {
        for (std::size_t c = 0; c < line.size(); ++c) {
            widths[c] = std::max(widths[c], line[c].size());
        }
    }
    std::string table;
    for (const Line& line : lines) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c) {
            text += line[c];
            if (c + 1 < line.size()) {
                // Each column except the last is padded to two spaces past its widest cell: with
                // "port" at 4, "COM5" gets 2 spaces.
                text += std::string(widths[c] - line[c].size() + 2, ' ');
            }
        }
        // Trailing spaces are trimmed, such as those left by a need row's empty columns.
        text.erase(text.find_last_not_of(' ') + 1);
        table += text + "\n";
    }
    return table;
}

std::string checkClosingLine(const std::vector<CheckRow>& rows) {
    const auto ready = std::count_if(rows.begin(), rows.end(), [](const CheckRow& row) { return !row.problem; });
    // With 4 rows and 3 without a problem, the line reads "3 of 4 boards could start, 1 could
    // not".
    const auto blocked = static_cast<long>(rows.size()) - ready;
    return std::to_string(ready) + " of " + std::to_string(rows.size()) +
           (rows.size() == 1 ? " board" : " boards") + " could start, " + std::to_string(blocked) +
           " could not; nothing was flashed\n";
}

}  // namespace boardflash
