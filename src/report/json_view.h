// A run of many boards as the --json stream tells it: every board's events as
// objects that name its port, then one summary object, in place of the view
// on standard output and the table.
#pragma once

#include <vector>

#include "report/board_status.h"
#include "report/json_events.h"

namespace boardflash {

// `stream` must outlive the view.
View jsonView(const JsonStream& stream, const std::vector<PlannedBoard>& boards);

// The summary object's fields: boards, done, failed.
Json summaryFields(const std::vector<BoardResult>& results);

}  // namespace boardflash
