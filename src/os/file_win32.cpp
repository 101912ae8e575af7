#include "os/win32_text.h"

#include <stdexcept>

#include "os/file.h"

namespace boardflash {

namespace {

HANDLE handleOf(const ImageFile& file) {
    return file.handle.get();
}

}  // namespace

ImageFile openImage(const std::string& path) {
    std::wstring wide;
    try {
        wide = wideFromUtf8(path);
    } catch (const std::range_error&) {
        throw FileError("cannot open " + path + ": the name is not UTF-8");
    }
    // Others may keep reading, writing or renaming the file meanwhile, as with
    // the C runtime's own opening of a file.
    const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        throw FileError(osError("cannot open " + path, error), error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                                                  ? FileFault::notFound
                                                                  : FileFault::unreadable);
    }
    ImageFile file{std::shared_ptr<void>(handle, [](void* h) { ::CloseHandle(h); })};
    // A pipe or a device in the file's place would block or never end.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        throw FileError("cannot open " + path + ": not a regular file");
    }
    return file;
}

void readChunk(ImageFile& file, std::size_t n, Bytes& chunk) {
    chunk.resize(n);
    std::size_t got = 0;
    while (got < n) {
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(n - got);
        if (!::ReadFile(handleOf(file), chunk.data() + got, want, &read, nullptr)) {
            throw FileError(osError("cannot read the image file", ::GetLastError()));
        }
        if (read == 0) {
            throw FileError("the image file ended early (it shrank during the upload)");
        }
        got += read;
    }
}

}  // namespace boardflash
