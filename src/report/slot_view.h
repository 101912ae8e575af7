// The station's slots as people and programs see them: on a terminal, one
// line per slot (empty ones too) and a total line, redrawn in place; as whole
// lines, one per change of a slot; as --json, a slot object per change beside
// the upload events, each tagged with its slot. Then the summary.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "report/board_status.h"
#include "report/json_events.h"
#include "report/terminal_view.h"
#include "station/watch.h"

namespace boardflash {

// What a slot shows: "empty", "settling", "flashing 42%", "passed — remove the
// board", "failed: CAUSE — remove the board", "skipped: flashed at TIME",
// "flapping". `full` false: the terminal's shorter "passed — remove".
std::string slotWords(const SlotStatus& status, const Describe& describe, bool full);

struct SlotView {
    std::function<void(const SlotStatus&)> changed;
    // A sink for one attempt's events (the upload's own objects with --json), or none.
    std::function<Sink(const SlotUpload&)> attemptSink;
    std::function<void()> finish;
};

// `now` gives the seconds since the station started, for the boards per hour.
SlotView slotTerminalView(std::ostream& out, Describe describe, TerminalSizeNow size, std::function<double()> now);
SlotView slotLineView(std::ostream& out, Describe describe);
SlotView slotJsonView(const JsonStream& stream, Describe describe);

// The lines the terminal draws, without escape codes: a line per slot and the total line.
std::vector<std::string> slotLines(const std::vector<SlotStatus>& slots, const Describe& describe, double seconds,
                                   std::size_t columns);

// Boards passed per hour over `seconds`, 0 for none.
double boardsPerHour(int passed, double seconds);

// After the stop: a table of the slots (slot, passed, failed, skipped, last
// state) and the totals with boards per hour.
std::string watchSummary(const WatchResult& result, const Describe& describe);
// The --json summary object's fields: slots (each with its counts), passed, failed, skipped, seconds, boards_per_hour.
Json watchSummaryFields(const WatchResult& result);

}  // namespace boardflash
