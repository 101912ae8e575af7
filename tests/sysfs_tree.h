// A small sysfs and /dev tree, shaped as the kernel and udev lay them out
// (relative symlinks included), for the port list to read in place of the
// machine's.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace boardflash::testing {

namespace fs = std::filesystem;

inline void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << '\n';
}

// A relative link, as sysfs and udev make them.
inline void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target.lexically_relative(at.parent_path()), at);
}

struct SysfsTree {
    fs::path sys;
    fs::path dev;

    // Puts `device` on a bus (its subsystem link), with this DEVTYPE when not empty.
    void onBus(const fs::path& device, const std::string& subsystem, const std::string& type = "") const {
        fs::create_directories(sys / "bus" / subsystem);
        if (!fs::is_symlink(device / "subsystem")) {
            link(device / "subsystem", sys / "bus" / subsystem);
        }
        if (!type.empty()) {
            write(device / "uevent", "DEVTYPE=" + type);
        }
    }

    // sys/devices/pci0000:00/0000:00:14.0/usb1/NAME, a USB device with these
    // attributes on the machine's first USB bus, behind a PCI controller.
    fs::path usbDevice(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) const {
        const fs::path controller = sys / "devices/pci0000:00/0000:00:14.0";
        const fs::path device = controller / "usb1" / name;
        for (const auto& [attribute, value] : attributes) {
            write(device / attribute, value);
        }
        onBus(controller, "pci");
        onBus(controller / "usb1", "usb", "usb_device");
        onBus(device, "usb", "usb_device");
        return device;
    }

    // A tty below `device`, whose driver is sys/bus/DRIVER, listed in class/tty.
    void tty(const fs::path& device, const std::string& name, const std::string& driver) const {
        fs::create_directories(sys / "bus" / driver);
        if (!fs::exists(device / "driver")) {
            link(device / "driver", sys / "bus" / driver);
        }
        link(device / "tty" / name / "device", device);
        link(sys / "class/tty" / name, device / "tty" / name);
    }

    // An FTDI-style adapter: USB device, interface, usb-serial port, tty.
    void usbSerialAdapter(const std::string& usbName, const std::string& ttyName,
                          const std::vector<std::pair<std::string, std::string>>& attributes) const {
        const fs::path interface = usbDevice(usbName, attributes) / (usbName + ":1.0");
        tty(interface / ttyName, ttyName, "usb-serial/drivers/ftdi_sio");
        onBus(interface, "usb", "usb_interface");
        onBus(interface / ttyName, "usb-serial");
    }

    // A CDC ACM board: the tty hangs off the interface.
    void acmBoard(const std::string& usbName, const std::string& ttyName,
                  const std::vector<std::pair<std::string, std::string>>& attributes) const {
        const fs::path interface = usbDevice(usbName, attributes) / (usbName + ":1.0");
        tty(interface, ttyName, "usb/drivers/cdc_acm");
        onBus(interface, "usb", "usb_interface");
    }
};

}  // namespace boardflash::testing
