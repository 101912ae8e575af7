#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "serial/ports_linux.h"
#include "serial/udev_linux.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, empty when there is none.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

std::string linkName(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    return error ? std::string() : target.filename().string();
}

// Newer kernels put a generic "serial-base" port device between the tty and
// the hardware; the driver worth naming is the hardware's.
std::string driverOf(fs::path device) {
    for (int level = 0; level < 4 && !device.empty(); ++level, device = device.parent_path()) {
        const std::string driver = linkName(device / "driver");
        if (!driver.empty() && linkName(device / "subsystem") != "serial-base") {
            return driver;
        }
    }
    return {};
}

// A USB serial port sits one or two levels below its USB device (interface,
// then the usb-serial port).
void addUsbDetails(fs::path device, PortInfo& info) {
    for (int level = 0; level < 4 && !device.empty(); ++level, device = device.parent_path()) {
        std::error_code unreadable;  // a link loop or a name too long is no USB device, not a failure
        if (fs::exists(device / "idVendor", unreadable)) {
            info.usb = true;
            info.vendorId = attribute(device / "idVendor");
            info.productId = attribute(device / "idProduct");
            info.serialNumber = attribute(device / "serial");
            info.manufacturer = attribute(device / "manufacturer");
            info.product = attribute(device / "product");
            return;
        }
    }
}

std::string byIdName(const fs::path& devicePath, const fs::path& dev) {
    std::error_code error;
    const fs::path target = fs::canonical(devicePath, error);
    if (error) {
        return {};
    }
    for (fs::directory_iterator it(dev / "serial" / "by-id", error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (fs::canonical(it->path(), ignored) == target) {
            return it->path().string();
        }
    }
    return {};
}

// The ttys the kernel's console writes to ("tty0 ttyS0"): a board on one of
// them would read the kernel's messages.
std::vector<std::string> consoleTtys(const fs::path& sys) {
    std::ifstream in(sys / "class" / "tty" / "console" / "active");
    std::vector<std::string> names;
    for (std::string name; in >> name;) {
        names.push_back(name);
    }
    return names;
}

}  // namespace

std::vector<PortInfo> listPorts(const SystemPaths& paths, bool holders) {
    std::vector<PortInfo> ports;
    const std::vector<std::string> consoles = consoleTtys(paths.sys);
    std::error_code error;
    for (fs::directory_iterator it(paths.sys / "class" / "tty", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code missing;
        const fs::path device = fs::canonical(it->path() / "device", missing);
        if (missing) {
            continue;  // virtual consoles, ptmx: no hardware
        }
        if (name.starts_with("ttyS") && attribute(it->path() / "type") == "0") {
            continue;  // a legacy port number with no UART behind it
        }
        PortInfo info;
        info.device = (paths.dev / name).string();
        info.byId = byIdName(info.device, paths.dev);
        info.driver = driverOf(device);
        // A Bluetooth link hangs off its adapter's connection, which may sit
        // on a USB dongle: that dongle is not the board.
        info.bluetooth = name.starts_with("rfcomm") || linkName(device / "subsystem") == "bluetooth";
        if (!info.bluetooth) {
            addUsbDetails(device, info);
        }
        if (info.usb) {
            info.slot = paths.udev ? udevSlot(name) : std::string();
            if (info.slot.empty()) {
                info.slot = slotFromSysfs(device, paths.sys);
            }
        }
        info.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
        if (holders) {
            info.noAccess =
                ::faccessat(AT_FDCWD, info.device.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
            info.holders = holdersOf(info.device, paths.proc, ::getpid());
        }
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

std::optional<int> latencyTimer(const std::string& device, const SystemPaths& paths) {
    std::error_code error;
    const std::string name = fs::canonical(device, error).filename().string();
    if (error || name.empty()) {
        return std::nullopt;
    }
    const std::string text = attribute(paths.sys / "class" / "tty" / name / "device" / "latency_timer");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6) {
        return std::nullopt;
    }
    return std::stoi(text);
}

SystemPaths systemPaths() {
    SystemPaths paths;
    paths.udev = true;
    if (const char* root = std::getenv("BOARDFLASH_SYSTEM_ROOT"); root != nullptr && *root != '\0') {
        paths.sys = fs::path(root) / "sys";
        paths.dev = fs::path(root) / "dev";
        paths.udev = false;
    }
    return paths;
}

std::vector<PortInfo> presentPorts() {
    return listPorts(systemPaths());
}

}  // namespace boardflash
