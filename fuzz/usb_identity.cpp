// Any text as a usb: port name: a clear PortError, or an identity that
// chooses exactly the port it describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serial/usb_identity.h"

using namespace boardflash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UsbIdentity identity;
    try {
        identity = parseUsbIdentity(text);
    } catch (const PortError&) {
        return 0;
    }
    const auto hex = [](const std::string& id) {
        return id.size() == 4 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    if (!hex(identity.vendorId) || !hex(identity.productId) || (identity.serialNumber && identity.serialNumber->empty())) {
        std::abort();
    }
    PortInfo port;
    port.device = "/dev/ttyUSB0";
    port.usb = true;
    port.vendorId = identity.vendorId;
    port.productId = identity.productId;
    port.serialNumber = identity.serialNumber.value_or("");
    PortInfo twin = port;
    twin.device = "/dev/ttyUSB1";
    twin.serialNumber += "x";
    PortInfo bluetooth = port;
    bluetooth.bluetooth = true;
    // The list's own identity text chooses the port back, and the port alone
    // among ones that differ from it only in the serial number or the link.
    if (parseUsbIdentity(usbIdentityText(port)).vendorId != identity.vendorId ||
        resolveUsbPort({bluetooth, port, identity.serialNumber ? twin : bluetooth}, text).device != port.device) {
        std::abort();
    }
    return 0;
}
