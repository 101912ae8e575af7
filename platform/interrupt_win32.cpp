#include <atomic>

#include "platform/interrupt.h"
#include "platform/win32_wait.h"

namespace boardflash {

namespace {

std::atomic<bool> interruptFlag{false};
HANDLE ctrlCEvent = nullptr;

// The system runs this on a thread of its own. The event is never reset, so
// every later wait sees it set and ends at once.
BOOL WINAPI onConsoleControl(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console or logging off keeps its usual end
    }
    interruptFlag = true;
    if (ctrlCEvent != nullptr) {
        ::SetEvent(ctrlCEvent);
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

HANDLE interruptEvent() {
    return ctrlCEvent;
}

}  // namespace boardflash
