// What the device ids that Windows gives a COM port say about the USB device
// behind it. Plain text functions, built on every system so that they are
// tested where the tests run.
#pragma once

#include <string>

#include "serial/ports.h"

namespace boardflash {

struct DeviceIds {
    std::string hardwareId;        // "USB\VID_0403&PID_6001&REV_0600", "FTDIBUS\COMPORT&VID_0403&PID_6001"
    std::string instanceId;        // "USB\VID_0403&PID_6001\A50285BI", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"
    std::string parentInstanceId;  // the device the port belongs to, for one interface of a composite device
};

// Fills the port's USB fields (usb, vendorId, productId, serialNumber) from
// its ids, or marks it a Bluetooth link. A serial number that Windows made up
// for an adapter without one (it has '&' in it) is left out.
void addUsbIdentity(const DeviceIds& ids, PortInfo& port);

}  // namespace boardflash
