// What the hot-plug sources share: which ports sit in slots, and what changed
// between two lists of them.
#pragma once

#include <vector>

#include "serial/hotplug.h"
#include "serial/ports.h"

namespace boardflash {

// The USB ports with a slot, in slot order; the console, Bluetooth links and
// ports without a place are left out. Of two ports in one slot the first
// in the list's order stays.
std::vector<SlotPort> slotPorts(const std::vector<PortInfo>& ports);

// The changes from `before` to `after` (both in slot order): the ports that
// left first, then those that arrived, each in slot order. A slot whose port
// changed device or adapter between the two is a leave and an arrival.
std::vector<HotplugChange> changesBetween(const std::vector<SlotPort>& before, const std::vector<SlotPort>& after);

}  // namespace boardflash
