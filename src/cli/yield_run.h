// --yield: the record's figures over a window of time, as a table, one JSON
// object or a CSV file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/cancel.h"
#include "report/json_events.h"
#include "serve/address.h"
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

// The record's last 12 hours per hour, as yieldJsonText gives them, for a
// live page's /yield.json: counted again at most every 5 s, from any thread;
// a record that cannot be read answers {"error": message}.
std::function<std::string()> yieldSource(const std::string& dest);

// --history DEST --serve ADDRESS without boards: the record's page alone,
// until Ctrl-C. Returns the exit status (1 when the address cannot be served).
int serveRecordPage(const std::string& dest, const ServeAddress& address, const std::function<double()>& elapsed);

// Reads the options, counts, prints (the table, or with `json` the object)
// and writes the report; a problem is said on standard error (and as the end
// object of `json`). Returns the exit status.
int runYield(const YieldOptions& options, const JsonStream* json);

}  // namespace boardflash
