/*
 * Gives each download a file under a 128-bit random name and ties its life to the TempFile object.
 * The constructor creates and truncates it, and write and close turn stream failures into
 * FetchError. The destructor closes and deletes it, ignoring errors. pathText and textPath convert
 * between paths and UTF-8 text through u8string.
 */
#include "fetch/temp_file.h"

#include <random>

#include "fetch/fetch_error.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

// 128 random bits: a name nobody else picks or guesses.
std::string randomName() {
    std::random_device random;
    static const char letters[] = "0123456789abcdef";
    std::string name = "boardflash-";
    // 32 characters of 4 bits each make the 128 bits.
    for (int i = 0; i < 32; ++i) {
        name += letters[random() % 16];
    }
    return name + ".part";
}

}  // namespace

std::string pathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path textPath(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

TempFile::TempFile(const fs::path& folder) : path_(folder / randomName()) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        throw FetchError(FetchFault::file, "", "cannot create a file in " + pathText(folder) + " for the download");
    }
}

TempFile::~TempFile() {
    // Closed first, so the file is no longer open when it is removed.
    if (out_.is_open()) {
        out_.close();
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
}

void TempFile::write(const std::uint8_t* data, std::size_t size) {
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) {
        throw FetchError(FetchFault::file, "", "cannot write the download to " + pathText(path_) + " (disk full?)");
    }
}

void TempFile::close() {
    out_.flush();
    // The state is read after the flush and before closing, so a failure to write buffered bytes
    // is still seen.
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written) {
        throw FetchError(FetchFault::file, "", "cannot write the download to " + pathText(path_) + " (disk full?)");
    }
}

}  // namespace boardflash
