/*
 * Turns the system's port list into ports keyed by their slot, diffs two such lists, and builds a
 * Hotplug that finds changes by reading a list again and again. slotPorts filters and sorts;
 * changesBetween reports leaves and arrivals through missingFrom, which matches on slot, device
 * and serial together. pollingHotplug keeps the last list in one shared Polling state that present
 * and wait both overwrite, so each wait reports against whichever of them ran last.
 */
#include "serial/hotplug_changes.h"

#include <algorithm>
#include <utility>

#include "os/clock.h"

namespace boardflash {

namespace {

bool samePort(const SlotPort& a, const SlotPort& b) {
    return a.slot == b.slot && a.device == b.device && a.usbSerial == b.usbSerial;
}

// The ports of `from` that `other` does not hold as they are.
std::vector<SlotPort> missingFrom(const std::vector<SlotPort>& from, const std::vector<SlotPort>& other) {
    std::vector<SlotPort> missing;
    for (const SlotPort& port : from) {
        // Each port of from is checked against every port of other, so the cost grows with the
        // product of the two lengths.
        if (std::none_of(other.begin(), other.end(), [&port](const SlotPort& o) { return samePort(port, o); })) {
            missing.push_back(port);
        }
    }
    return missing;
}

}  // namespace

std::vector<SlotPort> slotPorts(const std::vector<PortInfo>& ports) {
    std::vector<SlotPort> found;
    for (const PortInfo& port : ports) {
        if (port.slot.empty() || !port.usb || port.console || port.bluetooth ||
            std::any_of(found.begin(), found.end(), [&port](const SlotPort& f) { return f.slot == port.slot; })) {
            continue;
        }
        found.push_back(SlotPort{port.slot, port.device, port.serialNumber});
    }
    // The sort runs after filtering, so which duplicate survived was decided in list order. Slots
    // compare as text: "...usb-0:1.10:1.0" sorts before "...usb-0:1.2:1.0".
    std::sort(found.begin(), found.end(), [](const SlotPort& a, const SlotPort& b) { return a.slot < b.slot; });
    return found;
}

std::vector<HotplugChange> changesBetween(const std::vector<SlotPort>& before, const std::vector<SlotPort>& after) {
    std::vector<HotplugChange> changes;
    // Leaves go first, so a slot whose device changed reports the old port leaving before the new
    // one arrives.
    for (SlotPort& port : missingFrom(before, after)) {
        changes.push_back(HotplugChange{false, std::move(port)});
    }
    for (SlotPort& port : missingFrom(after, before)) {
        changes.push_back(HotplugChange{true, std::move(port)});
    }
    return changes;
}

std::vector<SlotPort> presentSlotPorts() {
    return slotPorts(presentPorts());
}

namespace {

struct Polling {
    std::function<std::vector<SlotPort>()> list;
    std::chrono::milliseconds interval;
    std::vector<SlotPort> known;
};

}  // namespace

Hotplug pollingHotplug(std::function<std::vector<SlotPort>()> list, std::chrono::milliseconds interval) {
    // The state lives in owner; the lambdas hold a raw pointer to it, so they are valid only while
    // this Hotplug's owner is alive. The first list is read here, so the first wait reports
    // changes since opening.
    auto polling = std::make_shared<Polling>(Polling{std::move(list), interval, {}});
    polling->known = polling->list();
    Hotplug hotplug;
    hotplug.present = [state = polling.get()] {
        state->known = state->list();
        return state->known;
    };
    hotplug.wait = [state = polling.get()](std::chrono::milliseconds timeout, const Cancel& cancel) {
        const Clock clock = systemClock(cancel);
        // With a 600 ms timeout and a 250 ms interval, the list is read at 0, 250 and 500 ms, then
        // after a 100 ms sleep at 600 ms, and that last result is returned whether or not anything
        // changed.
        const double deadline = clock.now() + std::chrono::duration<double>(timeout).count();
        const double every = std::chrono::duration<double>(state->interval).count();
        while (!cancelRequested(cancel)) {
            std::vector<SlotPort> now = state->list();
            std::vector<HotplugChange> changes = changesBetween(state->known, now);
            state->known = std::move(now);
            const double left = deadline - clock.now();
            // Time is checked after the read, so even a zero timeout reads and diffs the list
            // once.
            if (!changes.empty() || left <= 0) {
                return changes;
            }
            try {
                clock.sleep(std::min(every, left));
            } catch (const Interrupted&) {
                // A cancelled sleep ends the wait with no changes; known already holds the list
                // just read, which showed no change.
                break;
            }
        }
        return std::vector<HotplugChange>{};
    };
    hotplug.owner = std::move(polling);
    return hotplug;
}

}  // namespace boardflash
