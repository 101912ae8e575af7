/*
 * Sizes, opens and reads the image file, turning each failure into a FileError that names the path
 * or the cause. Paths pass through fromUtf8, so their bytes are taken as UTF-8 whatever the native
 * encoding is.
 */
#include "platform/file.h"

#include <filesystem>
#include <system_error>

namespace boardflash {

namespace {

std::filesystem::path fromUtf8(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::uint64_t fileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(fromUtf8(path), error);
    if (error) {
        throw FileError("cannot read the size of " + path + ": " + error.message());
    }
    return size;
}

std::ifstream openImage(const std::string& path) {
    std::ifstream file(fromUtf8(path), std::ios::in | std::ios::binary);
    if (!file) {
        std::error_code error(errno, std::generic_category());
        throw FileError("cannot open " + path + ": " + error.message());
    }
    return file;
}

void readChunk(std::ifstream& file, std::size_t n, Bytes& chunk) {
    chunk.resize(n);
    file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(file.gcount());
    // A short read at end of file means the file is now smaller than when it was sized; any other
    // short read is a read failure.
    if (got != n) {
        throw FileError(file.eof() ? "the image file ended early (it shrank during the upload)"
                                   : "cannot read the image file");
    }
}

}  // namespace boardflash
