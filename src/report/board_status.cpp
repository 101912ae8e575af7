/*
 * Folds one attempt's events into the BoardStatus the views draw, and gives the state's word and
 * the whole percent of the image taken.
 */
#include "report/board_status.h"

namespace boardflash {

const char* stateWords(BoardState state) {
    switch (state) {
    case BoardState::identifying:
        return "identifying";
    case BoardState::writing:
        return "writing";
    case BoardState::done:
        return "done";
    case BoardState::failed:
        return "failed";
    // waiting and any value not listed read as "waiting".
    default:
        return "waiting";
    }
}

bool advance(BoardStatus& status, int attempt, const Event& event, const Describe& describe) {
    const BoardState before = status.state;
    if (const Begin* begin = std::get_if<Begin>(&event)) {
        // Begin resets every field and takes the image's size as the total, so a retry starts from
        // zero; this always counts as a change.
        status = BoardStatus{BoardState::waiting, attempt, 0, begin->bytes, 0, {}};
        return true;
    }
    if (const Step* step = std::get_if<Step>(&event)) {
        // Only the identifying stage reads as identifying; any other stage reads as writing.
        status.state = step->stage == Stage::identifying ? BoardState::identifying : BoardState::writing;
    } else if (const Progress* progress = std::get_if<Progress>(&event)) {
        // Progress never changes the state, so it returns false and moves only the numbers.
        status.bytes = progress->bytes;
        status.total = progress->total;
    } else if (const End* end = std::get_if<End>(&event)) {
        status.state = end->success ? BoardState::done : BoardState::failed;
        status.bytes = end->bytes;
        status.total = end->total;
        status.seconds = end->seconds;
        if (end->failure) {
            // describe, when set, renders the failure; otherwise the raw reason is used.
            status.cause = describe ? describe(*end->failure) : end->failure->reason;
        }
        return true;
    }
    return status.state != before;
}

int percentOf(const BoardStatus& status) {
    if (status.total == 0) {
        return status.state == BoardState::done ? 100 : 0;
    }
    // Truncates: 512 of 2048 gives 25, and 2047 of 2048 gives 99.
    return static_cast<int>(status.bytes * 100 / status.total);
}

}  // namespace boardflash
