#include "station/check.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "net/remote_name.h"
#include "opening/open_port.h"
#include "opening/port_names.h"
#include "opening/slot_name.h"
#include "os/file.h"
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
    const std::function<Port(const Text& port, const Text& baud)>& open) {
    std::vector<std::optional<Failure>> results(boards.size());
    const auto probe = [&](std::size_t i) {
        try {
            // Opened, set up and released: the port is this program's for a
            // moment, and not a byte goes out.
            const Port port = open(boards[i].port, boards[i].baud ? boards[i].baud : baud);
        } catch (...) {
            Failure failure = failureOf(std::current_exception());
            failure.step = "opening the port";
            if (failure.port.empty()) {
                failure.port = boards[i].port;
            }
            results[i] = std::move(failure);
        }
    };
    // Side by side, since a remote server that does not answer costs its
    // connection bound; a board whose thread cannot start is probed here.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (i < skip.size() && skip[i]) {
            continue;
        }
        try {
            threads.emplace_back(probe, i);
        } catch (const std::system_error&) {
            probe(i);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

}  // namespace boardflash
