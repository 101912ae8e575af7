// Many uploads at once, one thread each, every one with its own port,
// deadlines and pauses: a slow, refusing, silent or vanished board never
// delays another. One cancellation ends them all. Boards that failed go
// again, only they, after all first attempts. With a limit on the boards at
// once, that many threads take the boards in order, the rest waiting their
// turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/cancel.h"
#include "os/thread.h"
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
    std::vector<Failure> earlier;  // the causes of the attempts before the last, in order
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
    std::size_t jobs = 0;             // at most this many boards at once; 0: every board at once
    // Told, before a round begins, of each board that waits its turn (with
    // the attempt it waits for).
    std::function<void(std::size_t board, int attempt)> queued;
    // Starts a thread; throws std::system_error when the system has none to
    // give (a test's stand-in throws at will). Empty: a Thread with an
    // upload's stack.
    std::function<Thread(std::function<void()>)> startThread;
};

// Whether another attempt may succeed: not for a port that does not exist, a
// bad speed, a port name that is not of its form (a malformed usb: identity, a
// bad URL option) or one that fits several ports, nor for a failure before
// the port opened (an image that is not there, say).
bool worthRetrying(const BoardResult& result);

// Runs every board and returns their results in the same order. Whatever a
// board's attempt throws (no memory left, say) fails that board with the
// cause, told as its end. A round
// whose threads cannot be started at all fails each of its boards with that
// cause, told as the board's end; one that gets fewer threads than it asked
// runs its boards on those.
std::vector<BoardResult> runStation(const std::vector<PlannedBoard>& boards, const StationContext& context,
                                    const BoardSink& sink);

}  // namespace boardflash
