// Many uploads at once, one thread each, every one with its own port,
// deadlines and pauses: a slow, refusing, silent or vanished board never
// delays another. One cancellation ends them all. Boards that failed go
// again, only they, after all first attempts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/cancel.h"
#include "station/plan.h"
#include "transfer/download.h"

namespace boardflash {

// How one board's uploads ended: the figures of its last attempt.
struct BoardResult {
    bool success = false;
    std::uint64_t bytes = 0;  // accepted by the board, as the report counts them
    std::uint64_t total = 0;  // the image's size
    double seconds = 0;       // from the opening of the port
    int attempts = 0;
    std::optional<Failure> failure;
    bool interrupted = false;  // the run was cancelled while this board was not done
    std::string imageSha256;   // the image's when the last attempt began; empty when it was never read
};

// Every event of every board, with the board's place in the list and the
// attempt (1 for the first). Called on the board's own thread.
using BoardSink = std::function<void(std::size_t board, int attempt, const Event& event)>;

struct StationContext {
    // What one upload stands on, given the sink it tells (a test's scripted
    // port and clock, or systemContext).
    std::function<UploadContext(std::size_t board, Sink sink)> uploadContext;
    Cancel cancel;  // once requested, no further attempt begins
    int retries = 0;
    std::optional<std::string> baud;  // for boards that name none
};

// Whether another attempt may succeed: not for a port that does not exist, a
// bad speed or a name that fits several ports, nor for a failure before the
// port opened (an image that is not there, say).
bool worthRetrying(const BoardResult& result);

// Runs every board and returns their results in the same order.
std::vector<BoardResult> runStation(const std::vector<PlannedBoard>& boards, const StationContext& context,
                                    const BoardSink& sink);

}  // namespace boardflash
