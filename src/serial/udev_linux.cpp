#include "serial/udev_linux.h"

#include <libudev.h>
#include <unistd.h>

#include <memory>

namespace boardflash {

namespace {

struct UdevDeleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

}  // namespace

std::string udevSlot(const std::string& ttyName) {
    const std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) {
        return {};
    }
    const std::unique_ptr<udev_device, UdevDeleter> device(
        udev_device_new_from_subsystem_sysname(context.get(), "tty", ttyName.c_str()));
    if (!device) {
        return {};
    }
    const char* path = udev_device_get_property_value(device.get(), "ID_PATH");
    return path != nullptr ? path : "";
}

// udev's own sign that it runs: its control socket. Without it libudev's
// monitor hears nothing (the kernel's messages are not passed on).
bool udevRunning() {
    return ::access("/run/udev/control", F_OK) == 0;
}

}  // namespace boardflash
