/*
 * Sizes an image path and refuses non-regular ones before opening; paths pass to std::filesystem
 * byte for byte as UTF-8 text.
 */
#include "os/file.h"

#include <filesystem>
#include <system_error>

namespace boardflash {

std::uint64_t fileSize(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    // A FIFO or a device has no size to announce; the library's own words
    // for it ("Operation not supported") would not say why.
    if (const auto status = std::filesystem::status(file, error);
        !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw FileError("cannot read the size of " + path + ": not a regular file");
    }
    // A missing path passes the status check (exists is false) and fails here, e.g. with
    // no_such_file_or_directory, which becomes notFound.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        const bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
        throw FileError("cannot read the size of " + path + ": " + error.message(),
                        missing ? FileFault::notFound : FileFault::unreadable);
    }
    return size;
}

void refuseNonRegular(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    // A status that cannot be read, or nothing at the path, lets the path through.
    if (const auto status = std::filesystem::status(file, error);
        !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw FileError("not a regular file");
    }
}

void closeImage(ImageFile& file) {
    // Drops only this copy's share; the file closes once every copy of the handle is gone.
    file.handle.reset();
}

}  // namespace boardflash
