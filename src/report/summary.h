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

// The code of the --json stream, so that a report and a stream say alike.
std::string resultCode(const Failure& failure);

// The report file: a header line port,board,image,result,bytes,seconds,
// attempts,code,message,image_sha256,earlier_codes,earlier_messages,image_source and a
// line per board, fields quoted where CSV needs it. code and message are the
// last attempt's (empty for a board that is done); earlier_codes and
// earlier_messages those of the attempts before it. New columns go at the
// end, for readers that count them.
std::string reportCsv(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results,
                      const Describe& describe, const Code& code);

// One CSV field: as it is, or quoted (its quotes doubled) where it holds a comma, a quote or a line end;
// one that a spreadsheet would take for a formula begins with an apostrophe.
std::string csvField(const std::string& text);

// With -v, after the table: each failed board's cause and hints, one line
// each, after "boardflash: PORT: ".
std::string causeLines(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results);

}  // namespace boardflash
