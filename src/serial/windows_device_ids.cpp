#include "serial/windows_device_ids.h"

#include <algorithm>
#include <vector>

namespace boardflash {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The four hex digits after "VID_" (or "PID_"), empty when there are none.
std::string idAfter(const std::string& id, const char* marker) {
    const std::string text = upper(id);
    const std::size_t at = text.find(marker);
    if (at == std::string::npos || text.size() < at + 8) {
        return {};
    }
    const std::string digits = text.substr(at + 4, 4);
    const bool hex = std::all_of(digits.begin(), digits.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
    return hex ? lower(digits) : std::string();
}

// "USB\VID_0403&PID_6001\A50285BI" -> "A50285BI"; Windows makes up an
// instance part with '&' in it when the device has no serial number.
std::string usbSerial(const std::string& instanceId) {
    const std::vector<std::string> parts = split(instanceId, '\\');
    if (parts.size() != 3 || upper(parts[0]) != "USB" || parts[2].empty() ||
        parts[2].find('&') != std::string::npos) {
        return {};
    }
    return parts[2];
}

}  // namespace

void addUsbIdentity(const DeviceIds& ids, PortInfo& port) {
    const std::string enumerator = upper(split(ids.instanceId, '\\')[0]);
    if (enumerator == "BTHENUM" || upper(ids.hardwareId).starts_with("BTHENUM\\")) {
        port.bluetooth = true;
        return;
    }
    if (enumerator != "USB" && enumerator != "FTDIBUS") {
        return;  // a UART on the board, a virtual port, a modem on another bus
    }
    const std::string& source = ids.hardwareId.empty() ? ids.instanceId : ids.hardwareId;
    port.vendorId = idAfter(source, "VID_");
    port.productId = idAfter(source, "PID_");
    port.usb = !port.vendorId.empty() && !port.productId.empty();
    if (!port.usb) {
        port.vendorId.clear();
        port.productId.clear();
        return;
    }
    if (enumerator == "FTDIBUS") {
        // "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000": the FTDI driver's own
        // bus, the serial number with the port's letter after it.
        const std::vector<std::string> instance = split(ids.instanceId, '\\');
        const std::vector<std::string> parts = split(instance.size() > 1 ? instance[1] : std::string(), '+');
        port.serialNumber = parts.size() >= 3 ? parts[2] : std::string();
    } else if (upper(ids.instanceId).find("&MI_") != std::string::npos) {
        // One interface of a composite device: the serial number is its parent's.
        port.serialNumber = usbSerial(ids.parentInstanceId);
    } else {
        port.serialNumber = usbSerial(ids.instanceId);
    }
}

}  // namespace boardflash
