#include "station/boards.h"

#include <filesystem>
#include <map>

#include "opening/port_names.h"
#include "os/file.h"
#include "serial/usb_identity.h"

namespace boardflash {

namespace {

// Paths are UTF-8 text, on Windows too.
std::filesystem::path pathOf(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string where(const PlannedBoard& board) {
    return board.line > 0 ? "line " + std::to_string(board.line) : board.port;
}

// Each port once: two names of one port (a link and its device, a usb:
// identity and the port it chooses) are refused as the same name twice is.
void refuseSamePort(const std::vector<PlannedBoard>& boards, const std::function<std::vector<PortInfo>()>& present) {
    std::vector<PortInfo> ports;
    for (const PlannedBoard& board : boards) {
        if (isUsbName(board.port)) {
            try {
                ports = present();
            } catch (const PortError&) {
                // no port list here: usb: names then fail on their own at the opening
            }
            break;
        }
    }
    std::map<std::string, const PlannedBoard*> seen;
    for (const PlannedBoard& board : boards) {
        const auto [first, fresh] = seen.emplace(portKey(ports, board.port), &board);
        if (!fresh) {
            const PlannedBoard& other = *first->second;
            const std::string same = other.port == board.port ? "the port " + board.port + " is named twice"
                                                               : board.port + " and " + other.port + " are one port";
            throw PlanError(board.line, same + (board.line > 0 ? " (also on " + where(other) + ")" : ""));
        }
    }
}

}  // namespace

bool namesManyBoards(const StationOptions& options) {
    return options.plan || options.ports.size() > 1 ||
           (options.ports.size() == 1 && isPortPattern(options.ports.front()));
}

std::vector<PlannedBoard> stationBoards(const StationOptions& options,
                                        const std::function<std::vector<PortInfo>()>& present) {
    std::vector<PlannedBoard> boards;
    if (options.plan) {
        if (!options.ports.empty() || options.board || options.url) {
            throw PlanError(0, "--plan names every board's port, board and image: give it without --port, --board "
                               "and --url");
        }
        boards = parsePlan(readPlanFile(*options.plan), pathOf(*options.plan).parent_path().string(), options.manifest);
        for (const PlannedBoard& board : boards) {
            if (isPortPattern(board.port)) {
                throw PlanError(board.line, "a plan names one port per line; " + board.port +
                                                " stands for every port it matches");
            }
        }
    } else {
        if (options.ports.empty()) {
            throw PlanError(0, "no port given: name the boards with --port or --plan");
        }
        if (!options.board || (!options.url && !options.manifest)) {
            throw PlanError(0, std::string("every port needs ") +
                                   (options.board ? "--url" : options.url ? "--board" : "--board and --url"));
        }
        for (const std::string& port : options.ports) {
            std::vector<std::string> devices{port};
            if (isPortPattern(port)) {
                std::vector<PortInfo> ports;
                try {
                    ports = present();
                } catch (const PortError& error) {
                    throw PlanError(0, std::string(error.what()) + ", so " + port + " matches nothing");
                }
                try {
                    devices = expandPortPattern(ports, port);
                } catch (const PortError& error) {
                    throw PlanError(0, error.what());
                }
            }
            for (const std::string& device : devices) {
                boards.push_back(PlannedBoard{device, *options.board, options.url.value_or(""), std::nullopt, 0,
                                              std::nullopt, options.url ? options.sha256 : std::nullopt, std::nullopt});
            }
        }
    }
    for (const PlannedBoard& board : boards) {
        if (!board.baud && !options.baud) {
            throw PlanError(board.line, "no speed for " + board.port + ": give --baud" +
                                            (board.line > 0 ? " or a baud column" : ""));
        }
    }
    refuseSamePort(boards, present);
    return boards;
}

std::string readPlanFile(const std::string& path) {
    try {
        return readRegularFile(path);
    } catch (const FileError& error) {
        throw PlanError(0, "cannot read the plan " + path + ": " + error.what());
    }
}

void refuseReportTarget(const std::string& path, const std::vector<std::string>& kept) {
    try {
        refuseNonRegular(path);
    } catch (const FileError& error) {
        throw PlanError(0, "cannot write the report " + path + ": " + error.what());
    }
    const std::optional<FileIdentity> report = fileIdentity(path);
    if (!report) {
        return;  // a new file: nothing there to overwrite
    }
    for (const std::string& file : kept) {
        if (fileIdentity(file) == report) {
            throw PlanError(0, "cannot write the report " + path + ": it is " + file +
                                   ", which the run reads; name another file");
        }
    }
}

void writeReportFile(const std::string& path, const std::string& text) {
    try {
        writeRegularFile(path, text);
    } catch (const FileError& error) {
        throw std::runtime_error("cannot write the report " + path + ": " + error.what());
    }
}

}  // namespace boardflash
