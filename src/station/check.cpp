#include "station/check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <new>

#include "net/remote_name.h"
#include "opening/open_port.h"
#include "opening/port_names.h"
#include "opening/slot_name.h"
#include "os/file.h"
#include "os/thread.h"
#include "serial/usb_identity.h"

namespace boardflash {

namespace {

// Paths are UTF-8 text, on Windows too.
std::filesystem::path pathOf(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Sized, then opened as the upload opens it (never blocking on a FIFO), so
// that a file this user may not read is found too.
std::optional<std::string> imageProblem(const std::string& path) {
    try {
        const std::uint64_t size = fileSize(path);
        if (size > UINT32_MAX) {
            return "the image " + path + " has " + std::to_string(size) +
                   " bytes: 4 GiB or more does not fit the 32-bit size field";
        }
        ImageFile file = openImage(path);
        closeImage(file);
    } catch (const FileError& error) {
        return error.what();
    }
    return std::nullopt;
}

// The forms a name is checked against here are those the opening would
// refuse: the port list is not read, so a usb: identity or a slot that
// matches no port is left to the opening (or to --check).
std::optional<std::string> nameProblem(const std::string& port) {
    try {
        if (!parseRemoteName(port) && isUsbName(port) && !isPortPattern(port)) {
            parseUsbIdentity(port);
        }
        if (isSlotName(port)) {
            parseSlotName(port);
        }
    } catch (const PortError& error) {
        return error.what();
    }
    return std::nullopt;
}

std::optional<std::string> reportProblem(const std::string& report) {
    const std::filesystem::path folder = pathOf(report).parent_path();
    if (folder.empty()) {
        return std::nullopt;  // the current folder
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (!std::filesystem::exists(status)) {
        return "cannot write the report " + report + ": the folder " + folder.string() + " does not exist";
    }
    if (!std::filesystem::is_directory(status)) {
        return "cannot write the report " + report + ": " + folder.string() + " is not a folder";
    }
    return std::nullopt;
}

// socket:// (in any case): a raw connection, where nothing else is said
// before the first frame.
bool isRawRemote(const std::string& name) {
    try {
        const std::optional<RemoteName> remote = parseRemoteName(name);
        return remote && remote->kind == RemoteName::Kind::raw;
    } catch (const PortError&) {
        return false;
    }
}

// Reads what comes until the server closes the connection (a failure,
// saying what it sent) or the time is up with the connection still open.
void listen(const Port& port, const Clock& clock) {
    const double deadline = clock.now() + listenAfterConnecting;
    std::string said;
    try {
        while (clock.now() < deadline) {
            const Bytes got = port.read(1);  // at once when a byte is there, else within the read window
            if (got.empty()) {
                return;  // quiet and open
            }
            if (said.size() < 80) {
                said += static_cast<char>(got[0]);
            }
        }
    } catch (const PortError& error) {
        if (error.fault != PortFault::connectionLost) {
            throw;
        }
        std::string text;
        for (const char c : said) {
            if (c >= ' ' && c <= '~') {
                text += c;
            }
        }
        throw PortError("the server closed the connection at once" +
                            (text.empty() ? std::string() : ", saying \"" + text + "\""),
                        PortFault::connectionLost, {});
    }
}

}  // namespace

std::vector<Problem> runProblems(const std::vector<PlannedBoard>& boards, const std::optional<std::string>& baud,
                                 const std::optional<std::string>& report) {
    std::vector<Problem> problems;
    std::map<std::string, std::optional<std::string>> images;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const PlannedBoard& board = boards[i];
        auto image = images.find(board.image);
        if (image == images.end()) {
            image = images.emplace(board.image, imageProblem(board.image)).first;
        }
        if (image->second) {
            problems.push_back({i, Concern::image, *image->second});
        }
        if (const std::optional<std::string> name = nameProblem(board.port)) {
            problems.push_back({i, Concern::portName, *name});
        }
        try {
            parseBaud(board.baud ? board.baud : baud);
        } catch (const PortError& error) {
            problems.push_back({i, Concern::speed, error.what()});
        }
    }
    if (report) {
        if (const std::optional<std::string> folder = reportProblem(*report)) {
            problems.push_back({std::nullopt, Concern::report, *folder});
        }
    }
    return problems;
}

std::optional<std::uint64_t> imageBytes(const std::string& path) {
    try {
        return fileSize(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::vector<std::optional<Failure>> probePorts(
    const std::vector<PlannedBoard>& boards, const std::optional<std::string>& baud, const std::vector<bool>& skip,
    const std::function<Port(const Text& port, const Text& baud)>& open, std::size_t jobs, const Clock& clock) {
    std::vector<std::optional<Failure>> results(boards.size());
    const auto probe = [&](std::size_t i) {
        try {
            // Opened, set up and released: the port is this program's for a
            // moment, and not a byte goes out.
            const Port port = open(boards[i].port, boards[i].baud ? boards[i].baud : baud);
            if (isRawRemote(boards[i].port)) {
                listen(port, clock);
            }
        } catch (...) {
            Failure failure = failureOf(std::current_exception());
            failure.step = "opening the port";
            if (failure.port.empty()) {
                failure.port = boards[i].port;
            }
            results[i] = std::move(failure);
        }
    };
    std::vector<std::size_t> probed;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (i >= skip.size() || !skip[i]) {
            probed.push_back(i);
        }
    }
    // Side by side, since a remote server that does not answer costs its
    // connection bound; each thread takes the next board until none is left,
    // and with no thread at all they are probed here.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < probed.size();) {
            probe(probed[k]);
        }
    };
    const std::size_t workers = jobs == 0 ? probed.size() : std::min(jobs, probed.size());
    std::vector<Thread> threads;
    try {
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back(work, uploadStackBytes);
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    if (threads.empty()) {
        work();
    }
    for (Thread& thread : threads) {
        thread.join();
    }
    return results;
}

}  // namespace boardflash
