/*
 * Sizes a file named by a UTF-8 path, and closes an image by dropping its handle.
 */
#include "os/file.h"

#include <filesystem>
#include <system_error>

namespace boardflash {

std::uint64_t fileSize(const std::string& path) {
    std::error_code error;
    // Failure comes back in error rather than as an exception, so the path can join the message.
    const std::uintmax_t size = std::filesystem::file_size(std::u8string(path.begin(), path.end()), error);
    if (error) {
        throw FileError("cannot read the size of " + path + ": " + error.message());
    }
    return size;
}

void closeImage(ImageFile& file) {
    file.handle.reset();
}

}  // namespace boardflash
