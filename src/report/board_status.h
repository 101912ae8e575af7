// Where one board of a run stands, as the views show it: the state, how much
// of the image the board took, and why it failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "station/plan.h"
#include "station/runner.h"
#include "transfer/events.h"

namespace boardflash {

// A failure in the words of the command line (one place renders failures).
using Describe = std::function<std::string(const Failure&)>;

enum class BoardState { waiting, identifying, writing, done, failed };

const char* stateWords(BoardState state);

struct BoardStatus {
    BoardState state = BoardState::waiting;
    int attempt = 1;
    std::uint64_t bytes = 0;  // accepted so far
    std::uint64_t total = 0;
    double seconds = 0;       // once ended
    std::string cause;        // once failed
};

// Takes one event of the board's attempt `attempt`; returns whether the state
// changed (a new attempt begins anew, waiting).
bool advance(BoardStatus& status, int attempt, const Event& event, const Describe& describe);

// Whole percent of the image taken, 100 for an empty image once done.
int percentOf(const BoardStatus& status);

// What the views draw upon: one call per event from the boards' threads, and
// one at the end, after the last upload, that leaves the screen finished.
struct View {
    BoardSink sink;
    std::function<void()> finish;
    // A board waiting its turn (with --jobs) before its attempt begins; may be empty.
    std::function<void(std::size_t board, int attempt)> queued;
};

}  // namespace boardflash
