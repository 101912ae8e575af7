#include <cstdlib>

#include "fetch/cache.h"
#include "fetch/temp_file.h"

namespace boardflash {

std::filesystem::path userCacheFolder() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
        return textPath(xdg) / "boardflash";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return textPath(home) / ".cache" / "boardflash";
    }
    return {};
}

}  // namespace boardflash
