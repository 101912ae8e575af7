#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file.h"

namespace boardflash {

namespace {

int descriptor(const ImageFile& file) {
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

void readChunk(ImageFile& file, std::size_t n, Bytes& chunk) {
    chunk.resize(n);
    std::size_t got = 0;
    while (got < n) {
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

}  // namespace boardflash
