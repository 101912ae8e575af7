/*
 * Holds a file under an exclusive flock on its open descriptor. The descriptor lives in a Handle
 * shared by shared_ptr, so copies of a LockedFile share one lock, and it is released when the last
 * copy goes or remove runs. create makes a new file (O_EXCL) and locks it. take reopens an
 * existing file and succeeds only when no live process holds the lock and the file is still
 * linked. append writes through O_APPEND, while read uses pread from offset 0, so reading never
 * moves the write position.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "os/locked_file.h"

namespace boardflash {

// Handle cannot be copied, so its descriptor is closed exactly once, by the last shared_ptr owner.
struct LockedFile::Handle {
    int fd = -1;
    explicit Handle(int descriptor) : fd(descriptor) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (fd >= 0) {
            ::close(fd);  // lets the lock go
        }
    }
};

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

LockedFile LockedFile::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail("cannot create " + path, errno);
    }
    // The Handle is made before the lock is tried, so if fail throws, the descriptor is still
    // closed.
    auto handle = std::make_shared<Handle>(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail("cannot lock " + path, errno);
    }
    return LockedFile(path, std::move(handle));
}

std::optional<LockedFile> LockedFile::take(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path. O_NONBLOCK stops open from hanging on a
    // FIFO, which the S_ISREG check below then rejects.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    auto handle = std::make_shared<Handle>(fd);
    struct stat status {};
    // Held by a running process; or removed by the one that took it before us.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink == 0) {
        return std::nullopt;
    }
    return LockedFile(path, std::move(handle));
}

void LockedFile::append(const std::string& text, bool durable) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(handle_->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 is reported as ENOSPC, since errno carries nothing in that
            // case.
            fail("cannot write " + path_, n < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    if (durable && ::fdatasync(handle_->fd) != 0) {
        fail("cannot write " + path_, errno);
    }
}

std::string LockedFile::read() const {
    std::string text;
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(handle_->fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The file is unlinked while the lock is still held, so no take can open and lock it in between.
// Unlink errors are ignored.
void LockedFile::remove() {
    ::unlink(path_.c_str());
    handle_.reset();
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Every name beginning with '.' is skipped, which includes "." and "..". Entries of every
        // type are kept.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

void makeFolders(const std::string& folder, bool shared) {
    // The search starts at index 1, so the leading '/' of an absolute path gives no empty prefix.
    // For "/a/b" it creates "/a", then "/a/b", ignoring EEXIST at each step.
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), shared ? 0777 : 0700) != 0 && errno != EEXIST) {
            fail("cannot create the folder " + part, errno);
        }
        if (at == std::string::npos) {
            break;
        }
    }
    struct stat status {};
    // This final check catches a non-folder already sitting at the path, since EEXIST above hides
    // that case.
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw std::runtime_error(folder + " is not a folder");
    }
}

}  // namespace boardflash
