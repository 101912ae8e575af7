/*
 * Does the same jobs as the POSIX build with Windows handles. Every path is converted from UTF-8
 * to UTF-16 first, and a name that is not valid UTF-8 becomes a FileError or no answer. openImage
 * and DiskFile both refuse any handle whose type is not a disk file, and their opens share
 * reading, writing and deletion with other programs.
 */
#include "os/win32_text.h"

#include <algorithm>
#include <stdexcept>

#include "os/file.h"

namespace boardflash {

namespace {

HANDLE handleOf(const ImageFile& file) {
    // The shared pointer holds the HANDLE itself, not a pointer to it.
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
        // A missing file or a missing folder on the way both count as notFound; every other
        // failure is unreadable.
        throw FileError(osError("cannot open " + path, error), error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                                                  ? FileFault::notFound
                                                                  : FileFault::unreadable);
    }
    // Owned before the type check so the refusal below closes it.
    ImageFile file{std::shared_ptr<void>(handle, [](void* h) { ::CloseHandle(h); })};
    // A pipe or a device in the file's place would block or never end.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        throw FileError("cannot open " + path + ": not a regular file");
    }
    return file;
}

std::optional<FileStamp> fileStamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    try {
        if (!::GetFileAttributesExW(wideFromUtf8(path).c_str(), GetFileExInfoStandard, &info)) {
            return std::nullopt;
        }
    } catch (const std::range_error&) {
        return std::nullopt;
    }
    // A FILETIME's two 32-bit halves joined into one count of 100-nanosecond ticks.
    const auto ticks = [](const FILETIME& t) {
        return static_cast<std::int64_t>(std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
    };
    FileStamp stamp;
    // The identity is not filled here and stays at its default, so stamps from this build differ
    // only by size and times.
    stamp.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    // Creation time takes the place of the status change time.
    stamp.times = {ticks(info.ftLastWriteTime), ticks(info.ftCreationTime)};
    return stamp;
}

void readChunk(ImageFile& file, std::size_t n, Bytes& chunk) {
    chunk.resize(n);
    std::size_t got = 0;
    while (got < n) {
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(n - got);
        // Asks for at most what is still missing; ReadFile may return less, and the loop goes on
        // until n bytes have arrived.
        if (!::ReadFile(handleOf(file), chunk.data() + got, want, &read, nullptr)) {
            throw FileError(osError("cannot read the image file", ::GetLastError()));
        }
        if (read == 0) {
            throw FileError("the image file ended early (it shrank during the upload)");
        }
        got += read;
    }
}

namespace {

// An open handle of a file on disk, closed when it goes. A pipe or a device
// in the file's place is refused.
struct DiskFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DiskFile(const std::string& path, DWORD access, DWORD disposition) {
        std::wstring wide;
        try {
            wide = wideFromUtf8(path);
        } catch (const std::range_error&) {
            throw FileError("the name is not UTF-8");
        }
        // Shares with others as openImage does; the disposition says whether a missing file is an
        // error (OPEN_EXISTING) or is created (OPEN_ALWAYS).
        handle = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // The error's text alone, without the path, as the header asks of these readers and
            // writers.
            throw FileError(systemMessage(::GetLastError()));
        }
        if (::GetFileType(handle) != FILE_TYPE_DISK) {
            ::CloseHandle(handle);
            throw FileError("not a regular file");
        }
    }
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;
    ~DiskFile() {
        ::CloseHandle(handle);
    }
};

}  // namespace

std::string readRegularFile(const std::string& path) {
    const DiskFile file(path, GENERIC_READ, OPEN_EXISTING);
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        // ReadFile reports the end of a file as success with zero bytes read.
        if (!::ReadFile(file.handle, buffer, sizeof buffer, &read, nullptr)) {
            throw FileError(systemMessage(::GetLastError()));
        }
        if (read == 0) {
            return text;
        }
        text.append(buffer, read);
    }
}

void writeRegularFile(const std::string& path, const std::string& text) {
    const DiskFile file(path, GENERIC_WRITE, OPEN_ALWAYS);
    // The handle starts at offset 0, so this empties the file opened or created just before.
    if (!::SetEndOfFile(file.handle)) {
        throw FileError(systemMessage(::GetLastError()));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        // Each call writes at most 1 MiB (1u << 20 bytes), which keeps the count within a DWORD.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!::WriteFile(file.handle, text.data() + done, want, &wrote, nullptr)) {
            throw FileError(systemMessage(::GetLastError()));
        }
        done += wrote;
    }
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    std::wstring wide;
    try {
        wide = wideFromUtf8(path);
    } catch (const std::range_error&) {
        return std::nullopt;
    }
    // No access asked for: the identity of a file another program holds open is still read.
    const HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!known) {
        return std::nullopt;
    }
    // Volume serial number and the 64-bit file index joined from its two halves.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Windows keeps no read-only mark on folders that a program must heed; the
// store's own opening says what the folder refused.
bool folderWritable(const std::string&) {
    return true;
}

}  // namespace boardflash
