#include "serial/serial_latency.h"

namespace boardflash {

// No low-latency flag on this system: ports keep their own pace.
bool requestLowLatency(int) {
    return false;
}

void releaseLowLatency(int) {}

}  // namespace boardflash
