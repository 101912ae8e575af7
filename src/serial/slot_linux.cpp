// The slot of a port built from sysfs, where no udev database names it: the
// physical path udev's path builder gives a device, for the parts a USB
// serial port hangs from. From the device up to the root, each parent of a
// known bus adds its part in front: a PCI device "pci-0000:00:14.0", a
// platform device "platform-NAME", an ACPI device "acpi-NAME", and the USB
// interface "usb-0:" followed by the port chain after the bus number
// ("1-1.2:1.0" gives "usb-0:1.2:1.0": bus numbers change between boots).
// Of a run of parents on one bus only the topmost adds its part. A port
// without a USB interface has no slot: only USB ports come and go.
#include <fstream>
#include <system_error>

#include "serial/ports_linux.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

std::string subsystemOf(const fs::path& device) {
    std::error_code error;
    const fs::path target = fs::read_symlink(device / "subsystem", error);
    return error ? std::string() : target.filename().string();
}

// DEVTYPE from the device's uevent file; empty when it has none.
std::string deviceType(const fs::path& device) {
    std::ifstream in(device / "uevent");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("DEVTYPE=")) {
            return line.substr(8);
        }
    }
    return {};
}

// The topmost of the parents from `device` up that share its bus.
fs::path topOfRun(fs::path device, const std::string& subsystem, const fs::path& top) {
    while (device.parent_path() != top && subsystemOf(device.parent_path()) == subsystem) {
        device = device.parent_path();
    }
    return device;
}

// The number of a multi-port adapter's port, "" for its first.
std::string portSuffix(const fs::path& device) {
    std::ifstream in(device / "port_number");
    int number = 0;
    return in >> number && number > 0 ? "-port" + std::to_string(number) : "";
}

}  // namespace

std::string slotFromSysfs(const fs::path& ttyDevice, const fs::path& sys) {
    std::error_code error;
    const fs::path top = fs::weakly_canonical(sys / "devices", error);
    std::string path;
    std::string suffix;
    bool usb = false;
    const auto prepend = [&path](const std::string& part) { path = path.empty() ? part : part + "-" + path; };
    for (fs::path at = ttyDevice; at.has_relative_path() && at != top; at = at.parent_path()) {
        const std::string subsystem = subsystemOf(at);
        const std::string name = at.filename().string();
        if (subsystem == "usb-serial" && !usb) {
            suffix = portSuffix(at);
        } else if (subsystem == "usb" && !usb) {
            const std::string type = deviceType(at);
            const std::size_t dash = name.find('-');
            if ((type == "usb_interface" || type == "usb_device") && dash != std::string::npos) {
                prepend("usb-0:" + name.substr(dash + 1));
                usb = true;
                at = topOfRun(at, subsystem, top);
            }
        } else if (subsystem == "pci" || subsystem == "platform" || subsystem == "acpi") {
            prepend(subsystem + "-" + name);
            at = topOfRun(at, subsystem, top);
        }
    }
    return usb ? path + suffix : std::string();
}

}  // namespace boardflash
