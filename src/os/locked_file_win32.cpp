/*
 * Keeps the LockedFile interface on Windows with a share-mode lock in place of flock: a handle
 * opened with read, write and delete access that shares only read and delete, so no other open for
 * writing succeeds while it exists. take therefore returns nothing whenever the open fails,
 * whatever the reason. append seeks to the end before every write, read seeks to the start, and
 * remove marks the file for deletion on close before dropping this object's share of the handle.
 */
#include "os/win32_text.h"

#include <stdexcept>

#include "os/locked_file.h"

namespace boardflash {

struct LockedFile::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE h) : handle(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);  // lets the lock go
        }
    }
};

namespace {

std::shared_ptr<LockedFile::Handle> openLocked(const std::string& path, DWORD disposition) {
    // The share mode is the lock: no other process opens the file for writing while it is held.
    const HANDLE handle = ::CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A null result makes the caller read GetLastError, which must happen before any other
        // system call replaces it.
        return nullptr;
    }
    return std::make_shared<LockedFile::Handle>(handle);
}

}  // namespace

LockedFile LockedFile::create(const std::string& path) {
    auto handle = openLocked(path, CREATE_NEW);
    if (!handle) {
        throw std::runtime_error(osError("cannot create " + path, ::GetLastError()));
    }
    return LockedFile(path, std::move(handle));
}

std::optional<LockedFile> LockedFile::take(const std::string& path) {
    auto handle = openLocked(path, OPEN_EXISTING);
    if (!handle) {
        return std::nullopt;
    }
    return LockedFile(path, std::move(handle));
}

void LockedFile::append(const std::string& text, bool durable) {
    LARGE_INTEGER end{};
    ::SetFilePointerEx(handle_->handle, end, nullptr, FILE_END);
    DWORD written = 0;
    if (!::WriteFile(handle_->handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || (durable && !::FlushFileBuffers(handle_->handle))) {
        throw std::runtime_error(osError("cannot write " + path_, ::GetLastError()));
    }
}

std::string LockedFile::read() const {
    LARGE_INTEGER start{};
    ::SetFilePointerEx(handle_->handle, start, nullptr, FILE_BEGIN);
    std::string text;
    char buffer[8192];
    DWORD n = 0;
    // The loop ends on a read failure or on 0 bytes read, which is end of file. Text read before a
    // failure is still returned.
    while (::ReadFile(handle_->handle, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    return text;
}

void LockedFile::remove() {
    // This sets the delete disposition. The file is removed once every open handle to it is
    // closed, and reset closes this object's handle if no other copy still holds it. The call's
    // result is ignored.
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(handle_->handle, FileDispositionInfo, &disposition, sizeof disposition);
    handle_.reset();
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(wideFromUtf8(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        // Names beginning with '.' are skipped, and so are directories.
        if (found.cFileName[0] != L'.' && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(utf8FromWide(found.cFileName, wcslen(found.cFileName)));
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

void makeFolders(const std::string& folder, bool) {
    // The search starts at index 3, so a drive root such as "C:\" is never created. For "C:\a\b"
    // it creates "C:\a", then "C:\a\b". The shared flag has no effect here.
    for (std::size_t at = folder.find_first_of("\\/", 3);; at = folder.find_first_of("\\/", at + 1)) {
        const std::string part = folder.substr(0, at);
        if (!part.empty() && !::CreateDirectoryW(wideFromUtf8(part).c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error(osError("cannot create the folder " + part, ::GetLastError()));
        }
        if (at == std::string::npos) {
            break;
        }
    }
}

}  // namespace boardflash
