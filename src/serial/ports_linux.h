// How the Linux side finds ports and the processes that hold them. The roots
// of sysfs, /dev and /proc are parameters, so that a small tree made by a test
// can stand in for the machine's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serial/ports.h"

namespace boardflash {

// Where the Debian package puts the udev rule example (from dist/udev/).
inline constexpr const char* udevRuleExample = "/usr/share/doc/boardflash/examples/99-boardflash.rules";

struct SystemPaths {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path proc = "/proc";
    std::filesystem::path groups = "/etc/group";
    bool udev = false;  // the udev database describes these paths: the machine's own
};

// The machine's paths; BOARDFLASH_SYSTEM_ROOT=DIR puts DIR/sys and DIR/dev in
// place of /sys and /dev, so that tests can run the program on a port list of
// their own making.
SystemPaths systemPaths();

// Ports with hardware behind them, from sys/class/tty; a legacy ttyS port
// whose UART type is 0 (none found) is left out. Without `holders` the list
// leaves out who has each port open and whether this user may (quicker).
std::vector<PortInfo> listPorts(const SystemPaths& paths, bool holders = true);

// The slot of the USB port whose tty device (the target of
// sys/class/tty/NAME/device) is `ttyDevice`, built from sysfs as udev builds
// ID_PATH: "pci-0000:00:14.0-usb-0:1.2:1.0", with "-portN" added for the
// second and later ports of one interface. Empty for a port outside USB.
std::string slotFromSysfs(const std::filesystem::path& ttyDevice, const std::filesystem::path& sys);

// Processes other than `except` that have the file open, found through
// proc/PID/fd. For a pseudo-terminal the program on its other side is not
// counted: it holds the port as the device does.
std::vector<PortHolder> holdersOf(const std::string& device, const std::filesystem::path& proc, long except);

// Who is asking: the user's name and the groups this process runs with.
struct Identity {
    std::string user;
    std::vector<unsigned> groups;
};

// Why a port with this mode and group refused the user, and the fix.
std::vector<Note> permissionHints(const std::string& device, unsigned mode, unsigned group, const Identity& me,
                                  const std::filesystem::path& groupFile);

// The latency timer in ms of the USB adapter behind the port (FTDI chips
// have one), if it has one.
std::optional<int> latencyTimer(const std::string& device, const SystemPaths& paths);

std::vector<Note> openedPortNotes(const std::string& port, const SystemPaths& paths, long self);
std::vector<Note> portHints(PortFault fault, const std::string& port, const SystemPaths& paths, long self);

}  // namespace boardflash
