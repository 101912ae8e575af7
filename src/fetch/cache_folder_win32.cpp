#include <windows.h>

#include "fetch/cache.h"

namespace boardflash {

std::filesystem::path userCacheFolder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    return std::filesystem::path(std::wstring(folder, length)) / L"boardflash";
}

}  // namespace boardflash
