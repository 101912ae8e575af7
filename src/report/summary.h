// How a run ended, for people and for the production log: the summary table
// and closing line after the views, and the CSV report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "report/board_status.h"

namespace boardflash {

// port, board, bytes, seconds, attempts, result, cause: a header and a row
// per board, the columns aligned.
std::string summaryTable(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                         const Describe& describe);

// "3 of 4 boards done, 1 failed".
std::string closingLine(const std::vector<BoardResult>& results);

// A short name of what ended a board, for scripts: empty when it is done.
using Code = std::function<std::string(const BoardResult&)>;

// The code of the --json stream, so that a report and a stream say alike.
std::string resultCode(const BoardResult& result);

// The report file: a header line port,board,image,result,bytes,seconds,
// attempts,code,message,image_sha256 and a line per board, fields quoted
// where CSV needs it. New columns go at the end, for readers that count them.
std::string reportCsv(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                      const Describe& describe, const Code& code);

// With -v, after the table: each failed board's cause and hints, one line
// each, after "boardflash: PORT: ".
std::string causeLines(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results);

}  // namespace boardflash
