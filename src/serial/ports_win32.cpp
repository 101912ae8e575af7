// COM ports from SetupAPI (friendly names, USB ids and serial numbers from the
// device ids), completed from the
// registry's SERIALCOMM list, which every serial driver fills (wine's too).
#include "os/win32_text.h"

#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <algorithm>
#include <cwchar>

#include "serial/ports.h"
#include "serial/windows_device_ids.h"

namespace boardflash {

namespace {

std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    wchar_t buffer[512] = {};
    // One wide char less than the buffer is passed, so the zeroed last char always ends the
    // string. A failed call, including one with too little room, gives empty. For a multi-string,
    // wcslen stops at its first entry.
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, which, nullptr, reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof(wchar_t), nullptr)) {
        return {};
    }
    return utf8FromWide(buffer, std::wcslen(buffer));
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    // Only a REG_SZ value counts as a name. The key is closed before the result is returned,
    // whether or not the read worked.
    const bool read = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                          ERROR_SUCCESS && type == REG_SZ;
    ::RegCloseKey(key);
    return read ? utf8FromWide(name, std::wcslen(name)) : std::string();
}

std::string deviceId(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    // The buffer holds MAX_DEVICE_ID_LEN + 1 chars and only MAX_DEVICE_ID_LEN is passed, which
    // leaves room for the terminator.
    if (::CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return {};
    }
    return utf8FromWide(id, std::wcslen(id));
}

// The ids that tell the USB device behind the port, read without opening it.
DeviceIds deviceIds(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DeviceIds ids;
    // The first of the hardware ids (a list) is the most specific.
    ids.hardwareId = property(set, device, SPDRP_HARDWAREID);
    ids.instanceId = deviceId(device.DevInst);
    DEVINST parent = 0;
    // The parent's instance id is left empty when the port has no parent node.
    if (::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
        ids.parentInstanceId = deviceId(parent);
    }
    return ids;
}

// The first of the device's location paths ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"),
// or of its parent's where the port's own node has none (an adapter's driver
// puts the port below the USB device).
std::string locationPath(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::string own = property(set, device, SPDRP_LOCATION_PATHS);
    if (!own.empty()) {
        return own;
    }
    DEVINST parent = 0;
    wchar_t buffer[512] = {};
    ULONG size = sizeof buffer - sizeof(wchar_t);
    // The parent's path is read through the configuration manager, since the port's own node gave
    // none.
    if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS ||
        ::CM_Get_DevNode_Registry_PropertyW(parent, CM_DRP_LOCATION_PATHS, nullptr, buffer, &size, 0) != CR_SUCCESS) {
        return {};
    }
    return utf8FromWide(buffer, std::wcslen(buffer));
}

void addFromSetupApi(std::vector<PortInfo>& ports) {
    // Only devices present now in the Ports class are listed.
    const HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Enumeration ends at the first index that SetupDiEnumDeviceInfo fails on, which is past the
    // last device.
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        PortInfo info;
        info.device = portName(set, device);
        if (!info.device.starts_with("COM")) {
            continue;  // printer ports share the class
        }
        info.description = property(set, device, SPDRP_FRIENDLYNAME);
        info.manufacturer = property(set, device, SPDRP_MFG);
        addUsbIdentity(deviceIds(set, device), info);
        // A slot is looked up only for USB ports.
        if (info.usb) {
            info.slot = locationPath(set, device);
        }
        info.driver = property(set, device, SPDRP_SERVICE);
        ports.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

// SERIALCOMM maps a driver's device name (the value name) to a COM name (the data). Entries that
// SetupAPI already gave are skipped, so a port found there keeps its fuller details.
void addFromSerialComm(std::vector<PortInfo>& ports) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        wchar_t data[64] = {};
        // Counted in chars: 255 leaves the last of the 256 zeroed as a terminator.
        DWORD nameLength = 255;
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                            &dataSize) != ERROR_SUCCESS) {
            break;
        }
        const std::string device = utf8FromWide(data, std::wcslen(data));
        if (type != REG_SZ || device.empty() ||
            std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.device == device; })) {
            continue;
        }
        PortInfo info;
        info.device = device;
        // With no friendly name here, the driver's device name serves as the description.
        info.description = utf8FromWide(name, nameLength);
        ports.push_back(std::move(info));
    }
    ::RegCloseKey(key);
}

}  // namespace

std::vector<PortInfo> presentPorts() {
    std::vector<PortInfo> ports;
    addFromSetupApi(ports);
    addFromSerialComm(ports);
    // COM2 before COM10.
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        // Shorter names come first and equal lengths compare as text, so COM2 (4 chars) sorts
        // before COM10 (5).
        return a.device.size() != b.device.size() ? a.device.size() < b.device.size() : a.device < b.device;
    });
    return ports;
}

std::vector<Note> portHints(PortFault fault, const std::string& port) {
    // Both faults get the same hint: that another program has the port open.
    if (fault == PortFault::inUse || fault == PortFault::accessDenied) {
        return {{"hint", "access denied means another program has " + port +
                             " open (a terminal, a serial monitor, an IDE): close it and try again"}};
    }
    if (fault != PortFault::notFound) {
        return {};
    }
    // For a missing port, the ports are listed again at this moment and shown as hints.
    return presentPortHints(presentPorts(),
                            "no COM ports are present: is the board plugged in? (Device Manager lists the ports)");
}

// On this system a freshly opened port gets no notes.
std::vector<Note> openedPortNotes(const std::string&) {
    return {};
}

}  // namespace boardflash
