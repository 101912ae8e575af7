// A file of this run alone, removed when its owner goes, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace boardflash {

class TempFile {
public:
    // Creates an empty file with a name of random letters in `folder`.
    // Throws FetchError (FetchFault::file) when it cannot.
    explicit TempFile(const std::filesystem::path& folder);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Throws FetchError (FetchFault::file) when the bytes cannot be written.
    void write(const std::uint8_t* data, std::size_t size);
    // Writes what is buffered and closes the file for writing; it stays until the owner goes.
    void close();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::ofstream out_;
};

// The path as UTF-8 text, and back.
std::string pathText(const std::filesystem::path& path);
std::filesystem::path textPath(const std::string& text);

}  // namespace boardflash
