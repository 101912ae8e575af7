/*
 * Turns a handle's cause into words for people, a name for programs, and the Interrupted
 * exception, for both platforms' cancellation.
 */
#include "os/cancel.h"

#include "protocol/port.h"

namespace boardflash {

bool cancelRequested(const Cancel& cancel) {
    return cancelCause(cancel) != CancelCause::none;
}

const char* causeWords(CancelCause cause) {
    switch (cause) {
    case CancelCause::ctrlBreak:
        return "interrupted by Ctrl-Break";
    case CancelCause::terminate:
        return "terminated";
    case CancelCause::hangUp:
        return "hang-up";
    case CancelCause::request:
        return "cancelled";
    // The default branch takes ctrlC, and also none, which throwIfCancelled never passes.
    default:
        return "interrupted by Ctrl-C";
    }
}

const char* causeName(CancelCause cause) {
    switch (cause) {
    case CancelCause::none:
        return "";
    case CancelCause::ctrlBreak:
        return "ctrl_break";
    case CancelCause::terminate:
        return "terminate";
    case CancelCause::hangUp:
        return "hang_up";
    case CancelCause::request:
        return "cancel";
    // Only ctrlC reaches this branch, because none is handled first and gives the empty name.
    default:
        return "ctrl_c";
    }
}

void throwIfCancelled(const Cancel& cancel) {
    // The cause is read once; since the first request wins, it cannot change after it is set.
    if (const CancelCause cause = cancelCause(cancel); cause != CancelCause::none) {
        throw Interrupted(causeWords(cause), causeName(cause));
    }
}

}  // namespace boardflash
