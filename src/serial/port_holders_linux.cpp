// Which processes have a port open: every descriptor in proc/PID/fd is
// compared with the port, as fuser does.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "serial/ports_linux.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

// Character devices match on st_rdev alone, so a symlink or a second node with the same device
// number counts as the port. Other files match only when both the filesystem and the inode are the
// same.
bool sameFile(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) {
        return a.st_rdev == b.st_rdev;  // any node of the same device
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The whole text must parse as a decimal number. "12a", "" and "self" give nullopt, which is how
// non-process entries in proc are skipped.
std::optional<long> number(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// N for /dev/pts/N.
std::optional<long> ptyIndex(const std::string& device) {
    std::error_code error;
    // Symlinks are resolved first, so a link that points to /dev/pts/3 gives 3.
    const fs::path target = fs::canonical(device, error);
    if (error || target.parent_path() != "/dev/pts") {
        return std::nullopt;
    }
    return number(target.filename().string());
}

// True when the process holds the master side of pseudo-terminal `index`:
// the kernel names it in the descriptor's fdinfo.
bool holdsMaster(const fs::path& process, long index) {
    std::error_code error;
    // An fdinfo directory that cannot be read, because the process has ended or is not ours, ends
    // the loop and counts as not holding the master.
    for (fs::directory_iterator it(process / "fdinfo", error), end; !error && it != end; it.increment(error)) {
        std::ifstream info(it->path());
        for (std::string line; std::getline(info, line);) {
            if (!line.starts_with("tty-index:")) {
                continue;
            }
            // 10 is the length of "tty-index:".
            std::string value = line.substr(10);
            value.erase(0, value.find_first_not_of(" \t"));
            // An unparsable value is nullopt, and nullopt never equals index.
            if (number(value) == index) {
                return true;
            }
        }
    }
    return false;
}

bool hasOpen(const fs::path& process, const struct stat& port) {
    std::error_code error;
    for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
        struct stat open {};
        // stat follows the fd link to the opened file; descriptors it cannot resolve are skipped.
        if (::stat(it->path().c_str(), &open) == 0 && sameFile(open, port)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<PortHolder> holdersOf(const std::string& device, const fs::path& proc, long except) {
    struct stat port {};
    // A port that cannot be stat'ed has no holders to report.
    if (::stat(device.c_str(), &port) != 0) {
        return {};
    }
    const std::optional<long> pty = ptyIndex(device);
    std::vector<PortHolder> holders;
    std::error_code error;
    for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const std::optional<long> pid = number(it->path().filename().string());
        // The cheap pid checks run first, and fdinfo is read only for a process that already has
        // the port open.
        if (!pid || *pid == except || !hasOpen(it->path(), port) || (pty && holdsMaster(it->path(), *pty))) {
            continue;
        }
        std::ifstream comm(it->path() / "comm");
        PortHolder holder{*pid, {}};
        std::getline(comm, holder.program);
        holders.push_back(std::move(holder));
    }
    // Sorted by pid, so the result does not depend on the order of entries in proc.
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace boardflash
