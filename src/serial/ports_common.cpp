/*
 * Builds the text the user sees about ports. describePort turns one PortInfo into a single line:
 * the device name, its USB identity in quoted form, the non-empty details joined, then any flags
 * and holders. presentPortHints calls it once for each port that is not a console and puts a
 * heading line above the results, or returns noneText alone when no port is left to list.
 */
#include "serial/ports.h"

#include "os/shell_word.h"
#include "serial/usb_identity.h"

namespace boardflash {

std::string describePort(const PortInfo& port) {
    std::vector<std::string> details;
    const auto add = [&details](const std::string& text) {
        if (!text.empty()) {
            details.push_back(text);
        }
    };
    add(port.description);
    add(port.manufacturer);
    add(port.product);
    // For example "USB 0403:6001"; nothing is added for a port that is not USB.
    add(port.usb ? "USB " + port.vendorId + ":" + port.productId : "");
    add(port.serialNumber.empty() ? "" : "serial " + port.serialNumber);
    add(port.driver.empty() ? "" : "driver " + port.driver);
    add(port.byId);
    std::string line = port.device;
    if (const std::string identity = usbIdentityText(port); !identity.empty()) {
        // A serial number may hold spaces or quotes: shown ready to paste.
        line += "  " + shellWord(identity);
    }
    for (std::size_t i = 0; i < details.size(); ++i) {
        // Two spaces before the first detail and commas after it: "/dev/ttyUSB0  FT232R, serial
        // A1".
        line += (i == 0 ? "  " : ", ") + details[i];
    }
    if (port.console) {
        line += "  [console]";
    }
    if (port.noAccess) {
        line += "  [no access for this user]";
    }
    for (const PortHolder& holder : port.holders) {
        line += "  [in use by PID " + std::to_string(holder.pid) + " (" + holder.program + ")]";
    }
    return line;
}

std::vector<Note> presentPortHints(const std::vector<PortInfo>& ports, const std::string& noneText) {
    std::vector<Note> hints{{"hint", "these serial ports are present:"}};
    for (const PortInfo& info : ports) {
        if (!info.console) {
            hints.push_back({"hint", "  " + describePort(info)});
        }
    }
    // Only the heading is left when no port was present or every port was a console.
    if (hints.size() == 1) {
        return {{"hint", noneText}};
    }
    return hints;
}

}  // namespace boardflash
