// The run as whole lines, for a log or CI: each line begins with its board's
// port, one when a board changes state and one per 10 % of its image. Lines
// of different boards never mix: each is written whole under one lock.
#pragma once

#include <ostream>
#include <vector>

#include "report/board_status.h"

namespace boardflash {

View plainView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe);

}  // namespace boardflash
