// Cancellation: a handle that every wait of one upload watches. Requesting it
// ends each of those waits at once with Interrupted; the handle of the process
// is the one that Ctrl-C, SIGTERM and SIGHUP (the console events on Windows)
// request, and any number of uploads may share it.
#pragma once

#include <memory>

namespace boardflash {

enum class CancelCause { none, ctrlC, ctrlBreak, terminate, hangUp, request };

struct CancelState;  // a flag and a wake-up the waits watch; one kind per platform

// Copies share one state. A default handle is never requested.
struct Cancel {
    std::shared_ptr<CancelState> state;
};

Cancel makeCancel();

// Sets the cause (the first request wins) and wakes every wait watching the handle.
void requestCancel(const Cancel& cancel, CancelCause cause = CancelCause::request);
CancelCause cancelCause(const Cancel& cancel);
bool cancelRequested(const Cancel& cancel);

// What ended the wait, in words: "interrupted by Ctrl-C", "terminated",
// "hang-up", "cancelled".
const char* causeWords(CancelCause cause);

// The cause as a name for programs: "ctrl_c", "ctrl_break", "terminate",
// "hang_up", "cancel"; empty for none.
const char* causeName(CancelCause cause);

// Throws Interrupted once the handle is requested.
void throwIfCancelled(const Cancel& cancel);

// Installs the handlers of Ctrl-C and the other requests to end the program;
// they do nothing but request interruptCancel().
void installInterruptHandler();
const Cancel& interruptCancel();

}  // namespace boardflash
