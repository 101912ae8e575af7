// Images already fetched, kept by their SHA-256 in the user's cache folder
// ($XDG_CACHE_HOME/boardflash, else ~/.cache/boardflash; %LOCALAPPDATA%\boardflash
// on Windows), so that an image whose digest is known needs no network. The
// folder holds at most a bound of bytes: the entries used longest ago go first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace boardflash {

// Default bound; BOARDFLASH_CACHE_BYTES in the environment gives another (0: keep nothing).
inline constexpr std::uint64_t defaultCacheBytes = 2ull << 30;

struct Cache {
    std::filesystem::path folder;  // empty: no cache (no home to put it in)
    std::uint64_t bound = defaultCacheBytes;
};

// The user's cache, from the environment; the folder is made when first written.
Cache userCache();
// The platform's part: the folder the user's cache lives in, empty when none.
std::filesystem::path userCacheFolder();

// The entry for this digest (64 lower-case hex digits), marked as just used; nothing when absent.
std::optional<std::filesystem::path> cachedImage(const Cache& cache, const std::string& sha256);

// Keeps a copy of `file` (a hard link where it can) under its digest, then
// drops the entries used longest ago until the folder fits the bound. A cache
// that cannot be written is passed over: it only saves a fetch.
void keepImage(const Cache& cache, const std::string& sha256, const std::filesystem::path& file);

// Links (else copies) `from` to `to`; false when neither could be done.
bool linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace boardflash
