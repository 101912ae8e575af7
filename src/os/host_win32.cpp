#include "os/host.h"

#include "os/win32_text.h"

namespace boardflash {

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &length)) {
        return {};
    }
    return utf8FromWide(name, length);
}

}  // namespace boardflash
