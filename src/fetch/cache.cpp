#include "fetch/cache.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fetch/temp_file.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

fs::path entryPath(const Cache& cache, const std::string& sha256) {
    return cache.folder / (sha256 + ".img");
}

void trim(const Cache& cache, const fs::path& keep) {
    struct Entry {
        fs::path path;
        fs::file_time_type used;
        std::uint64_t bytes;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(cache.folder, error)) {
        if (item.path().extension() != ".img" || !item.is_regular_file(error)) {
            continue;
        }
        const std::uint64_t bytes = item.file_size(error);
        entries.push_back({item.path(), item.last_write_time(error), bytes});
        total += bytes;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const Entry& entry : entries) {
        if (total <= cache.bound) {
            break;
        }
        if (entry.path == keep) {
            continue;
        }
        if (fs::remove(entry.path, error)) {
            total -= entry.bytes;
        }
    }
}

}  // namespace

Cache userCache() {
    Cache cache{userCacheFolder(), defaultCacheBytes};
    if (const char* bound = std::getenv("BOARDFLASH_CACHE_BYTES"); bound != nullptr && *bound != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(bound, &end, 10);
        if (end != nullptr && *end == '\0') {
            cache.bound = value;
        }
    }
    return cache;
}

std::optional<fs::path> cachedImage(const Cache& cache, const std::string& sha256) {
    if (cache.folder.empty()) {
        return std::nullopt;
    }
    const fs::path entry = entryPath(cache, sha256);
    std::error_code error;
    if (!fs::is_regular_file(entry, error)) {
        return std::nullopt;
    }
    fs::last_write_time(entry, fs::file_time_type::clock::now(), error);
    return entry;
}

bool linkOrCopy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (!error) {
        return true;
    }
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, error) && !error;
}

void keepImage(const Cache& cache, const std::string& sha256, const fs::path& file) {
    std::error_code error;
    if (cache.folder.empty() || fs::file_size(file, error) > cache.bound || error) {
        return;
    }
    fs::create_directories(cache.folder, error);
    const fs::path entry = entryPath(cache, sha256);
    // Made under another name and renamed: another run never sees half an entry.
    const fs::path part = cache.folder / (sha256 + ".new");
    fs::remove(part, error);
    if (!linkOrCopy(file, part)) {
        return;
    }
    fs::rename(part, entry, error);
    if (error) {
        fs::remove(part, error);
        return;
    }
    fs::last_write_time(entry, fs::file_time_type::clock::now(), error);
    trim(cache, entry);
}

}  // namespace boardflash
