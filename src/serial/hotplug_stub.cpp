// A placeholder until the system's own sources land: no ports, and waits
// that end at their timeout or on cancellation.
#include <thread>

#include "serial/hotplug.h"

namespace boardflash {

Hotplug openHotplug() {
    Hotplug hotplug;
    hotplug.present = [] { return std::vector<SlotPort>{}; };
    hotplug.wait = [](std::chrono::milliseconds timeout, const Cancel& cancel) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!cancelRequested(cancel) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::vector<HotplugChange>{};
    };
    return hotplug;
}

}  // namespace boardflash
