// Ports coming and going as udev tells them: libudev's monitor wakes the wait,
// and the port list then says what changed. Where udev does not run (a
// container), the port list is read every 250 ms instead.
#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "os/posix_wait.h"
#include "serial/hotplug_changes.h"
#include "serial/ports_linux.h"
#include "serial/udev_linux.h"

namespace boardflash {

namespace {

// The ports in slots, without the holders of each (a walk of /proc).
std::vector<SlotPort> listSlotPorts() {
    return slotPorts(listPorts(systemPaths(), false));
}

// For the polling: the port list read again only when the names in
// sys/class/tty changed. Reading every port's sysfs costs milliseconds each
// time, the names alone a small fraction of that.
std::function<std::vector<SlotPort>()> listingOnChange() {
    struct Cache {
        std::vector<std::string> names;
        std::vector<SlotPort> ports;
        bool filled = false;
    };
    return [cache = std::make_shared<Cache>()] {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(systemPaths().sys / "class" / "tty", error), end;
             !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        if (!cache->filled || names != cache->names) {
            cache->ports = listSlotPorts();
            cache->names = std::move(names);
            cache->filled = true;
        }
        return cache->ports;
    };
}

struct Monitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::vector<SlotPort> known;
    std::vector<std::string> gone;  // devices removed, still listed in sysfs until they come again

    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor() {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            udev_unref(context);
        }
    }

    // Reads every message waiting (the filter lets only ttys through): the
    // devices removed, and whether any other news came.
    struct News {
        std::vector<std::string> removed;
        bool other = false;
    };
    News drain() const {
        News news;
        while (udev_device* device = udev_monitor_receive_device(monitor)) {
            const char* action = udev_device_get_action(device);
            const char* node = udev_device_get_devnode(device);
            if (action != nullptr && std::string(action) == "remove" && node != nullptr) {
                news.removed.emplace_back(node);
            } else {
                news.other = true;
            }
            udev_device_unref(device);
        }
        return news;
    }

    // A removed port may linger in sysfs a moment after its event: the event
    // is what counts, until the device comes again.
    std::vector<HotplugChange> apply(const News& news) {
        std::vector<SlotPort> now = listSlotPorts();
        if (news.other) {
            for (const SlotPort& port : now) {
                std::erase(gone, port.device);  // it came again
            }
        }
        for (const std::string& node : news.removed) {
            if (std::find(gone.begin(), gone.end(), node) == gone.end()) {
                gone.push_back(node);
            }
        }
        std::erase_if(now, [this](const SlotPort& port) {
            return std::find(gone.begin(), gone.end(), port.device) != gone.end();
        });
        std::vector<HotplugChange> changes = changesBetween(known, now);
        known = std::move(now);
        return changes;
    }

    std::vector<HotplugChange> wait(std::chrono::milliseconds timeout, const Cancel& cancel) {
        const double deadline = monotonicNow() + std::chrono::duration<double>(timeout).count();
        pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {wakeFd(cancel), POLLIN, 0}};
        while (!cancelRequested(cancel)) {
            const double left = deadline - monotonicNow();
            if (left <= 0) {
                break;
            }
            fds[0].revents = fds[1].revents = 0;
            const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::ceil(left * 1000)));
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                std::vector<HotplugChange> changes = apply(drain());
                if (!changes.empty()) {
                    return changes;
                }
            }
        }
        return {};
    }
};

// The monitor of tty devices as udev has processed them, or null where
// libudev cannot make one.
std::shared_ptr<Monitor> openMonitor() {
    auto monitor = std::make_shared<Monitor>();
    monitor->context = udev_new();
    if (monitor->context == nullptr) {
        return nullptr;
    }
    monitor->monitor = udev_monitor_new_from_netlink(monitor->context, "udev");
    if (monitor->monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor->monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor->monitor) < 0) {
        return nullptr;
    }
    return monitor;
}

}  // namespace

Hotplug openHotplug() {
    const SystemPaths paths = systemPaths();
    std::shared_ptr<Monitor> monitor = paths.udev && udevRunning() ? openMonitor() : nullptr;
    if (!monitor) {
        return pollingHotplug(listingOnChange(), std::chrono::milliseconds(250));
    }
    // Listed once the monitor hears: a port that comes meanwhile is in the list.
    monitor->known = listSlotPorts();
    Hotplug hotplug;
    hotplug.present = [state = monitor.get()] {
        state->apply(state->drain());
        return state->known;
    };
    hotplug.wait = [state = monitor.get()](std::chrono::milliseconds timeout, const Cancel& cancel) {
        return state->wait(timeout, cancel);
    };
    hotplug.owner = std::move(monitor);
    return hotplug;
}

}  // namespace boardflash
