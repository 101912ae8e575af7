// --watch: the station that runs all shift, flashing each board as it
// arrives in a slot; the view that suits standard output, the record, the
// summary at the stop and the exit status.
#pragma once

#include "cli/history_run.h"
#include "report/json_events.h"
#include "station/watch.h"

namespace boardflash {

struct WatchRun {
    WatchPlan plan;
    bool verbose = false;
    const JsonStream* json = nullptr;
    HistoryOptions history;
};

// Returns the exit status: 0 only when no board's last attempt failed.
int runWatchMode(const WatchRun& run);

}  // namespace boardflash
