// The image file: its size and its bytes, front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "protocol/port.h"

namespace boardflash {

// The image could not be sized, opened or read; what() holds the reason.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Paths are UTF-8 text.
std::uint64_t fileSize(const std::string& path);
std::ifstream openImage(const std::string& path);

// Reads exactly n bytes into chunk; a file that ends sooner is a FileError.
void readChunk(std::ifstream& file, std::size_t n, Bytes& chunk);

}  // namespace boardflash
