#include <atomic>

#include "os/cancel.h"
#include "os/win32_wait.h"

namespace boardflash {

// The event is manual-reset and never reset: once set, every later wait sees
// it set and ends at once.
struct CancelState {
    std::atomic<int> cause{0};
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CancelState() = default;
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;
    ~CancelState() {
        if (event != nullptr) {
            ::CloseHandle(event);
        }
    }
};

namespace {

// The system runs this on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) {
        return FALSE;  // logging off or shutting down keeps its usual end
    }
    requestCancel(interruptCancel(), kind == CTRL_BREAK_EVENT   ? CancelCause::ctrlBreak
                                     : kind == CTRL_CLOSE_EVENT ? CancelCause::hangUp
                                                                : CancelCause::ctrlC);
    if (kind == CTRL_CLOSE_EVENT) {
        // The process ends as soon as this returns: hold on, so that the
        // upload can print its report and release the port; the program's
        // own exit ends this thread too.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

Cancel makeCancel() {
    return Cancel{std::make_shared<CancelState>()};
}

void requestCancel(const Cancel& cancel, CancelCause cause) {
    if (!cancel.state) {
        return;
    }
    int none = 0;
    cancel.state->cause.compare_exchange_strong(none, static_cast<int>(cause));
    if (cancel.state->event != nullptr) {
        ::SetEvent(cancel.state->event);
    }
}

CancelCause cancelCause(const Cancel& cancel) {
    return cancel.state ? static_cast<CancelCause>(cancel.state->cause.load()) : CancelCause::none;
}

HANDLE wakeEvent(const Cancel& cancel) {
    return cancel.state ? cancel.state->event : nullptr;
}

const Cancel& interruptCancel() {
    static const Cancel process = makeCancel();
    return process;
}

void installInterruptHandler() {
    interruptCancel();
    // A process started with Ctrl-C ignored would otherwise never call the handler.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

}  // namespace boardflash
