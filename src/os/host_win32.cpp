/*
 * Host name and state folder from the Windows API and environment, converted from UTF-16 to UTF-8.
 */
#include "os/host.h"

#include "os/win32_text.h"

#include <cstdlib>
#include <cwchar>

namespace boardflash {

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &length)) {
        return {};
    }
    // On success length holds the characters written, without the ending NUL.
    return utf8FromWide(name, length);
}

std::string stateFolder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') {
        return {};
    }
    return utf8FromWide(local, wcslen(local)) + "\\boardflash";
}

}  // namespace boardflash
