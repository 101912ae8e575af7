// Serial ports coming and going in physical places (slots), as the system tells.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "os/cancel.h"

namespace boardflash {

// A serial port in a place. The slot is udev's ID_PATH of the port's USB interface
// ("pci-0000:00:14.0-usb-0:1.2:1.0", the name /dev/serial/by-path/ uses); where no
// udev database exists, the same name built from sysfs. On Windows, the location
// path the system gives the device (documented where built).
struct SlotPort {
    std::string slot;
    std::string device;     // the name to open: "/dev/ttyUSB0", "COM5"
    std::string usbSerial;  // the adapter's USB serial number; empty when it has none
};

struct HotplugChange {
    bool arrived = true;    // false: the port left its slot
    SlotPort port;
};

// The ports present now and the changes after; console and Bluetooth ports never show.
struct Hotplug {
    // The ports present when called, in slot order; the changes that wait
    // tells are those after this list (or, before any call, after opening).
    std::function<std::vector<SlotPort>()> present;
    // Changes since the last call; waits up to `timeout` for the first one, and
    // returns at once (possibly empty) when `cancel` is requested.
    std::function<std::vector<HotplugChange>(std::chrono::milliseconds timeout, const Cancel& cancel)> wait;
    std::shared_ptr<void> owner;  // whatever keeps the monitor alive
};

// Linux: libudev's monitor, else polling the port list every 250 ms (no udev:
// a container; the list is read again only when the names of the ttys change). Windows: device-change notifications or polling every 250 ms.
// Throws PortError where the system gives no port list.
Hotplug openHotplug();

// The ports of the system's port list that sit in a slot, in slot order.
std::vector<SlotPort> presentSlotPorts();

// A source that lists the ports every `interval` while it waits: where the
// system tells nothing of ports as they come and go.
Hotplug pollingHotplug(std::function<std::vector<SlotPort>()> list, std::chrono::milliseconds interval);

}  // namespace boardflash
