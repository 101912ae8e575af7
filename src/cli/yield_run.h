// --yield: the record's figures over a window of time, as a table, one JSON
// object or a CSV file.
#pragma once

#include <optional>
#include <string>

#include "os/cancel.h"
#include "report/json_events.h"
#include "yield/figures.h"

namespace boardflash {

struct YieldOptions {
    std::string dest;                  // --history
    std::optional<std::string> since;  // --since TIME
    std::optional<std::string> until;  // --until TIME
    std::optional<std::string> by;     // --by hour|day|station|operator|image|code
    std::optional<std::string> report; // --report FILE: the CSV
};

// What to count: the window and the grouping.
struct YieldQuery {
    Grouping by = Grouping::none;
    std::optional<UtcMillis> since;
    std::optional<UtcMillis> until;
};

// The figures of the record DEST names over the query's window, read only.
// Throws HistoryError (DEST's secrets masked) or Interrupted.
YieldReport recordYield(const std::string& dest, const YieldQuery& query, const Cancel& cancel);

// The object --yield --json prints, as one line of text: for a page that
// shows the record's figures. Throws as recordYield does.
std::string yieldJsonText(const std::string& dest, const YieldQuery& query, const Cancel& cancel);

// Reads the options, counts, prints (the table, or with `json` the object)
// and writes the report; a problem is said on standard error (and as the end
// object of `json`). Returns the exit status.
int runYield(const YieldOptions& options, const JsonStream* json);

}  // namespace boardflash
