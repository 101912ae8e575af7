// Systems that tell nothing of ports as they come and go, to this program at
// least: the port list, read every 250 ms.
#include "serial/hotplug.h"

namespace boardflash {

Hotplug openHotplug() {
    return pollingHotplug(presentSlotPorts, std::chrono::milliseconds(250));
}

}  // namespace boardflash
