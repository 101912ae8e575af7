#include <atomic>

#include "os/interrupt.h"
#include "os/win32_wait.h"

namespace boardflash {

namespace {

// 0 until the first request; then the console event that made it.
std::atomic<DWORD> interruptKind{0};
std::atomic<bool> interruptFlag{false};
HANDLE ctrlCEvent = nullptr;

// The system runs this on a thread of its own. The event is never reset, so
// every later wait sees it set and ends at once.
BOOL WINAPI onConsoleControl(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) {
        return FALSE;  // logging off or shutting down keeps its usual end
    }
    DWORD none = 0;
    interruptKind.compare_exchange_strong(none, kind + 1);
    interruptFlag = true;
    if (ctrlCEvent != nullptr) {
        ::SetEvent(ctrlCEvent);
    }
    if (kind == CTRL_CLOSE_EVENT) {
        // The process ends as soon as this returns: hold on, so that the
        // upload can print its report and release the port; the program's
        // own exit ends this thread too.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void installInterruptHandler() {
    if (ctrlCEvent == nullptr) {
        ctrlCEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // A process started with Ctrl-C ignored would otherwise never call the handler.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool interruptRequested() {
    return interruptFlag;
}

const char* interruptCause() {
    switch (interruptKind.load()) {
    case CTRL_BREAK_EVENT + 1:
        return "interrupted by Ctrl-Break";
    case CTRL_CLOSE_EVENT + 1:
        return "hang-up";
    default:
        return "interrupted by Ctrl-C";
    }
}

HANDLE interruptEvent() {
    return ctrlCEvent;
}

}  // namespace boardflash
