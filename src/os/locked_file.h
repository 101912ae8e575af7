// A file that one process at a time holds: the lock is the system's, so it
// goes with the process however the process ends (kill -9 included), and
// another process can tell a file whose writer is gone from one still in use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boardflash {

class LockedFile {
public:
    // Creates `path` (it must not exist) and holds it. Throws std::runtime_error.
    static LockedFile create(const std::string& path);
    // Holds an existing file whose holder is gone; nothing when another
    // process holds it, or it was removed meanwhile.
    static std::optional<LockedFile> take(const std::string& path);

    // Adds the text at the end; with `durable`, returns once it is on the
    // disk. Throws std::runtime_error.
    void append(const std::string& text, bool durable = true);
    // The whole file as it is now.
    std::string read() const;
    // Removes the file, then lets it go; the object holds nothing afterwards.
    void remove();

    const std::string& path() const { return path_; }

    struct Handle;

private:
    LockedFile(std::string path, std::shared_ptr<Handle> handle) : path_(std::move(path)), handle_(std::move(handle)) {}
    std::string path_;
    std::shared_ptr<Handle> handle_;
};

// The names (not paths) of the files in `folder`; none when it cannot be read.
std::vector<std::string> filesIn(const std::string& folder);

// Creates the folder and the ones above it where missing: private to this
// user, or as the umask says when `shared`. Throws std::runtime_error.
void makeFolders(const std::string& folder, bool shared);

}  // namespace boardflash
