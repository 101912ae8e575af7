// How a run ended, for people and for the production log: the summary table
// and closing line after the views, and the CSV report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "report/board_status.h"

namespace boardflash {

// port, board, bytes, seconds, attempts, result, cause: a header and a row
// per board, the columns aligned; under a board tried more than once, a line
// "  attempt N: cause" for each attempt before the last.
std::string summaryTable(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                         const Describe& describe);

// "3 of 4 boards done, 1 failed".
std::string closingLine(const std::vector<BoardResult>& results);

// A short name of what ended an attempt, for scripts.
using Code = std::function<std::string(const Failure&)>;

// The report file: a header line port,board,image,result,bytes,seconds,
// attempts,code,message,earlier_codes,earlier_messages and a line per board,
// fields quoted where CSV needs it. code and message are the last attempt's
// (empty for a board that is done); earlier_codes and earlier_messages those
// of the attempts before it.
std::string reportCsv(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                      const Describe& describe, const Code& code);

}  // namespace boardflash
