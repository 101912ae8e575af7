/*
 * Opens, stamps and reads files through POSIX descriptors. openImage hands back a descriptor owned
 * by a shared pointer, which readChunk then reads front to back. readRegularFile and
 * writeRegularFile go through RegularFile, which opens without blocking and refuses anything but a
 * regular file before a byte moves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file.h"

namespace boardflash {

namespace {

int descriptor(const ImageFile& file) {
    // The handle points at a heap int holding the descriptor, as openImage stores it.
    return *static_cast<const int*>(file.handle.get());
}

}  // namespace

ImageFile openImage(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer, and no signal could end that wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileError("cannot open " + path + ": " + std::strerror(error),
                        error == ENOENT || error == ENOTDIR ? FileFault::notFound : FileFault::unreadable);
    }
    // Owned from here on, so each throw below closes the descriptor.
    ImageFile file{std::shared_ptr<void>(new int(fd), [](void* p) {
        ::close(*static_cast<int*>(p));
        delete static_cast<int*>(p);
    })};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw FileError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileError("cannot open " + path + ": not a regular file");
    }
    return file;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds folded into one count, e.g. 2 s and 5 ns give 2000000005.
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    stamp.times = {ns(info.st_mtim), ns(info.st_ctim)};
    return stamp;
}

void readChunk(ImageFile& file, std::size_t n, Bytes& chunk) {
    chunk.resize(n);
    std::size_t got = 0;
    while (got < n) {
        // A short read just advances; EINTR retries; only a read of zero before n bytes counts as
        // the file ending early.
        const ssize_t r = ::read(descriptor(file), chunk.data() + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            throw FileError("the image file ended early (it shrank during the upload)");
        } else if (errno != EINTR) {
            throw FileError(std::string("cannot read the image file: ") + std::strerror(errno));
        }
    }
}

namespace {

// An open descriptor of a regular file, closed when it goes.
struct RegularFile {
    int fd = -1;
    RegularFile(const std::string& path, int flags) {
        // 0666 applies only when O_CREAT creates the file, and the process umask trims it.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            // A FIFO opened for writing without a reader fails with ENXIO.
            throw FileError(errno == ENXIO ? "not a regular file" : std::strerror(errno));
        }
        struct stat info {};
        // errno is saved before close can change it.
        const int failed = ::fstat(fd, &info) != 0 ? errno : 0;
        if (failed != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw FileError(failed != 0 ? std::strerror(failed) : "not a regular file");
        }
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() {
        ::close(fd);
    }
};

}  // namespace

std::string readRegularFile(const std::string& path) {
    const RegularFile file(path, O_RDONLY);
    std::string text;
    // Read in 64 KiB pieces until read returns zero; EINTR retries.
    char buffer[65536];
    for (;;) {
        const ssize_t r = ::read(file.fd, buffer, sizeof buffer);
        if (r > 0) {
            text.append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0) {
            return text;
        } else if (errno != EINTR) {
            throw FileError(std::strerror(errno));
        }
    }
}

void writeRegularFile(const std::string& path, const std::string& text) {
    // Not O_TRUNC: only once the file is known to be regular is it emptied.
    const RegularFile file(path, O_WRONLY | O_CREAT);
    // Emptied only after the regular check, so the old content is gone before the new is written;
    // a failure while writing leaves it partly written.
    if (::ftruncate(file.fd, 0) != 0) {
        throw FileError(std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // Partial writes advance done; EINTR retries.
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            throw FileError(std::strerror(errno));
        }
    }
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Same device and inode means the same file, whichever link named it.
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool folderWritable(const std::string& path) {
    // Creating a file needs write and search permission on the folder, both checked for the real
    // user.
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace boardflash
