// A run of many boards at once: the boards from --port given many times, a
// usb:VID:PID:* pattern or --plan; the view on standard output that suits it
// (a terminal, or whole lines); the summary, the report file and the exit
// status.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "cli/history_run.h"
#include "cli/image_fetch.h"
#include "report/json_events.h"
#include "serve/address.h"
#include "serve/server.h"
#include "station/boards.h"

namespace boardflash {

// --serve: the run on a live page.
struct LiveOptions {
    std::optional<ServeAddress> address;  // absent: no page
    std::function<double()> elapsed;      // the program's clock, as the --json stream's
    YieldSource yield;                    // the record's figures for /yield.json; empty: none
};

struct StationRun {
    StationOptions boards;
    int retries = 0;
    std::optional<std::string> report;  // --report FILE
    bool verbose = false;
    // With --json: every board's events on this stream, each naming its port,
    // then one summary object, in place of the view and the table.
    const JsonStream* json = nullptr;
    // --check: every check a run makes before any port opens, and each port
    // opened and released; the table of what would run, nothing flashed.
    bool check = false;
    std::size_t jobs = 0;  // --jobs N: at most N boards at once; 0, every board at once
    HistoryOptions history;  // opened once the boards are known, before any port opens
    ImageOptions image;      // each board's image fetched and proven once the boards are known
    LiveOptions live;        // listening before any port opens
};

// Returns the exit status: 0 only when every board took its image (with
// check: could start).
int runManyBoards(const StationRun& run);

}  // namespace boardflash
