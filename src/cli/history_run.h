// The record as a run uses it: --history opened and checked before any port
// opens (Ctrl-C heard meanwhile), a refusal said on standard error and on the
// --json stream, and the rows that could not be written said at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "record/history.h"
#include "report/check_table.h"
#include "report/json_events.h"

namespace boardflash {

struct HistoryOptions {
    std::optional<std::string> dest;  // --history
    std::optional<std::string> station;
    std::optional<std::string> operatorName;
    std::optional<std::string> label;
};

// The record named by --history, or nothing when none is. A store that
// cannot be used is said on standard error (and as the end object of
// `json`, code history_error) and throws HistoryRefused.
struct HistoryRefused {};
std::unique_ptr<History> openHistory(const HistoryOptions& options, const JsonStream* json);

// For --check: why the record could not be used, or nothing when a run
// could use it (one it would create included); creates and changes nothing.
// `thorough` reads a SQLite file whole for damage.
// Nothing without --history.
std::optional<RunCheckRow> historyCheck(const HistoryOptions& options, bool thorough);

// --init-history: the record's schema made or brought up to date, said in
// one line on standard output (an end object with --json); a store that
// cannot be used is said as openHistory says it. Returns whether it is ready.
bool initHistory(const std::string& dest, const JsonStream* json);

// The ports present, for the rows' adapters; none where the system gives no list.
std::vector<PortInfo> knownPorts();

// Waits for the record's writer (bounded), then says every row that was not
// written on standard error, and where it was kept (also as a history object
// of `json`, code history_error); returns whether all were written.
bool finishHistory(History* history, const JsonStream* json);

}  // namespace boardflash
