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

    // sys/devices/pci0000:00/0000:00:14.0/usb1/NAME, a USB device with these attributes.
    fs::path usbDevice(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) const {
        const fs::path device = sys / "devices/pci0000:00/0000:00:14.0/usb1" / name;
        for (const auto& [attribute, value] : attributes) {
            write(device / attribute, value);
        }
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
        const fs::path port = usbDevice(usbName, attributes) / (usbName + ":1.0") / ttyName;
        tty(port, ttyName, "usb-serial/drivers/ftdi_sio");
    }

    // A CDC ACM board: the tty hangs off the interface.
    void acmBoard(const std::string& usbName, const std::string& ttyName,
                  const std::vector<std::pair<std::string, std::string>>& attributes) const {
        tty(usbDevice(usbName, attributes) / (usbName + ":1.0"), ttyName, "usb/drivers/cdc_acm");
    }
};

}  // namespace boardflash::testing
