// timeapi.h needs the types of windows.h, which win32_wait.h brings first.
#include "os/win32_wait.h"

#include <timeapi.h>

#include <cmath>

#include "os/clock.h"
#include "os/win32_text.h"

namespace boardflash {

double monotonicNow() {
    static const double ticksPerSecond = [] {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER ticks;
    ::QueryPerformanceCounter(&ticks);
    return static_cast<double>(ticks.QuadPart) / ticksPerSecond;
}

bool waitUntil(HANDLE object, double deadline, const Cancel& cancel) {
    for (;;) {
        throwIfCancelled(cancel);
        const double left = deadline - monotonicNow();
        if (left <= 0) {
            return false;
        }
        // Round up so that the deadline has really passed when the wait times out.
        const auto ms = static_cast<DWORD>(std::ceil(left * 1000.0));
        HANDLE handles[2];
        DWORD count = 0;
        const HANDLE ctrlC = wakeEvent(cancel);
        if (ctrlC != nullptr) {
            handles[count++] = ctrlC;
        }
        if (object != nullptr) {
            handles[count++] = object;
        }
        if (count == 0) {
            ::Sleep(ms);
            continue;
        }
        const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, ms);
        if (result == WAIT_FAILED) {
            throw PortError(osError("wait failed", ::GetLastError()));
        }
        if (result < WAIT_OBJECT_0 + count && handles[result - WAIT_OBJECT_0] == ctrlC) {
            throwIfCancelled(cancel);
        }
        if (result < WAIT_OBJECT_0 + count) {
            return true;
        }
    }
}

namespace {

// Windows wakes sleepers on its timer tick, 15.6 ms unless asked for finer;
// every 10 ms pause would then last half as long again. The request holds
// until the process ends.
void tightenTimerResolution() {
    [[maybe_unused]] static const bool asked = ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

}  // namespace

Clock systemClock(const Cancel& cancel) {
    tightenTimerResolution();
    return Clock{
        monotonicNow,
        [cancel](double seconds) { waitUntil(nullptr, monotonicNow() + seconds, cancel); },
    };
}

}  // namespace boardflash
