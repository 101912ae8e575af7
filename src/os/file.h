// The image file: its size and its bytes, front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "protocol/port.h"

namespace boardflash {

// What kind of trouble the image had: notFound, nothing by that name;
// notGiven, no name at all.
enum class FileFault { unreadable, notFound, notGiven };

// The image could not be sized, opened or read; what() holds the reason.
struct FileError : std::runtime_error {
    explicit FileError(const std::string& what, FileFault kind = FileFault::unreadable)
        : std::runtime_error(what), fault(kind) {}
    FileFault fault;
};

// An open image file; closed by closeImage, or when the last copy goes.
struct ImageFile {
    std::shared_ptr<void> handle;  // the platform's open file
};

// Paths are UTF-8 text.
std::uint64_t fileSize(const std::string& path);

// What changes when a file is written, replaced or renamed over: two equal
// stamps taken a while apart say its bytes may be taken as the same.
struct FileStamp {
    std::uint64_t size = 0;
    std::array<std::uint64_t, 2> identity{};  // device and file number, where the system has them
    std::array<std::int64_t, 2> times{};      // last write and status change (or creation), in the system's units
    bool operator==(const FileStamp&) const = default;
};

// Nothing when the file cannot be looked at.
std::optional<FileStamp> fileStamp(const std::string& path);

// Opens a regular file without ever blocking: a path that has become a FIFO
// or a device since its size was read fails here like a missing file.
ImageFile openImage(const std::string& path);

// Reads exactly n bytes into chunk; a file that ends sooner is a FileError.
void readChunk(ImageFile& file, std::size_t n, Bytes& chunk);

void closeImage(ImageFile& file);

// A plan or a report in a FIFO's or a device's place would block the opening
// for ever, deaf to every signal: both are opened without ever blocking and
// refused unless they are regular files, whatever the path held a moment
// before. Paths are UTF-8; the FileError's what() is the reason alone.
std::string readRegularFile(const std::string& path);
void writeRegularFile(const std::string& path, const std::string& text);

// Refuses, before anything runs, a path that names something other than a
// regular file ("not a regular file"); a path with nothing there passes.
void refuseNonRegular(const std::string& path);

// What tells one file from another whatever names or links lead to it: the
// device and inode, or on Windows the volume's serial number and the file's id.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file's identity, links followed; none where nothing can be found by that name.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Whether this user may create files in the folder.
bool folderWritable(const std::string& path);

}  // namespace boardflash
