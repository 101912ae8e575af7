/*
 * Builds the list of boards for one run, either from the lines of a plan file or from the --port
 * options sharing one --board, --url and --baud, and refuses whatever makes that list unusable
 * before any port is opened. stationBoards first parses or expands the names, then requires a
 * speed for each board, then has refuseSamePort compare the portKey of every name, so two names of
 * one device collide. Last, only when a lookup is given, refuseSameServer resolves remote hosts of
 * one TCP port that are written differently. The report helpers rewrap file errors with the
 * report's path in the message.
 */
#include "station/boards.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "net/remote_name.h"
#include "opening/port_names.h"
#include "opening/slot_name.h"
#include "os/file.h"
#include "serial/usb_identity.h"

namespace boardflash {

namespace {

// Paths are UTF-8 text, on Windows too.
std::filesystem::path pathOf(const std::string& text) {
    // The bytes are copied into a u8string so that the path constructor reads them as UTF-8 and
    // not in the platform's narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The folder a plan's relative image paths are taken from: the plan file's,
// or the current one for a plan read from a stream (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N), whose name says nothing of where its images are.
std::string planFolder(const std::string& plan) {
    // An empty folder makes parsePlan leave relative image paths as written, so they resolve
    // against the current folder.
    if (plan.starts_with("/dev/") || plan.starts_with("/proc/")) {
        return {};
    }
    // For example "plans/run.csv" gives "plans"; a bare "run.csv" gives an empty parent, with the
    // same effect as a stream.
    return pathOf(plan).parent_path().string();
}

std::string where(const PlannedBoard& board) {
    return board.line > 0 ? "line " + std::to_string(board.line) : board.port;
}

// Each port once: two names of one port (a link and its device, a usb:
// identity or a path: slot and the port it chooses) are refused as the same name twice is.
void refuseOnePort(const PlannedBoard& board, const PlannedBoard& other) {
    // Equal text gives "named twice"; different text that still reached here shares a port key or
    // an address, as with a link and the device it points to.
    const std::string same = other.port == board.port ? "the port " + board.port + " is named twice"
                                                       : board.port + " and " + other.port + " are one port";
    // The later board's line is the one thrown; "also on" is added only for plan boards and names
    // the earlier board by its line or port.
    throw PlanError(board.line, same + (board.line > 0 ? " (also on " + where(other) + ")" : ""));
}

// Remote names of one TCP port whose hosts differ as written but share an
// address: localhost and 127.0.0.1 reach one server port.
void refuseSameServer(const std::vector<PlannedBoard>& boards, const HostAddresses& addresses) {
    // Ties each remote board to its parsed host and port, so that pairs are compared without
    // parsing the names again.
    struct Remote {
        const PlannedBoard* board;
        std::string host;
        std::uint16_t port;
    };
    std::vector<Remote> remotes;
    for (const PlannedBoard& board : boards) {
        // Names that are not remote give no value and are skipped.
        try {
            if (const std::optional<RemoteName> remote = parseRemoteName(board.port)) {
                remotes.push_back({&board, remote->host, remote->port});
            }
        } catch (const PortError&) {
            // a malformed name fails on its own
        }
    }
    // Resolved addresses per host and port, so each host is looked up once however many pairs it
    // is in. A failed lookup is cached as an empty list, which matches nothing.
    std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>> found;
    const auto addressesOf = [&](const Remote& remote) -> const std::vector<std::string>& {
        const auto key = std::make_pair(remote.host, remote.port);
        auto known = found.find(key);
        if (known == found.end()) {
            std::vector<std::string> list;
            try {
                list = addresses(remote.host, remote.port);
            } catch (const PortError&) {
                // not found: the opening says so
            }
            known = found.emplace(key, std::move(list)).first;
        }
        return known->second;
    };
    // Every pair once, the earlier board as a, so it is always the later board that is refused and
    // the earlier one that is named.
    for (std::size_t b = 1; b < remotes.size(); ++b) {
        for (std::size_t a = 0; a < b; ++a) {
            // Names of different TCP ports can never be one server.
            if (remotes[a].port != remotes[b].port || remotes[a].host == remotes[b].host) {
                continue;  // the same host text was compared with the names
            }
            // A reference into the map: std::map never moves its nodes on insertion, so this stays
            // valid while the lookup for remotes[b] adds its own entry.
            const std::vector<std::string>& first = addressesOf(remotes[a]);
            for (const std::string& address : addressesOf(remotes[b])) {
                if (std::find(first.begin(), first.end(), address) != first.end()) {
                    refuseOnePort(*remotes[b].board, *remotes[a].board);
                }
            }
        }
    }
}

// The port list is read at most once, and only when some name is a usb: name or a slot. Otherwise
// portKey gets an empty list.
void refuseSamePort(const std::vector<PlannedBoard>& boards, const std::function<std::vector<PortInfo>()>& present) {
    std::vector<PortInfo> ports;
    for (const PlannedBoard& board : boards) {
        if (isUsbName(board.port) || isSlotName(board.port)) {
            try {
                ports = present();
            } catch (const PortError&) {
                // no port list here: usb: names then fail on their own at the opening
            }
            break;
        }
    }
    // The first board under a key keeps it; emplace leaves the entry in place, so a later board
    // with the same key is refused, naming the first.
    std::map<std::string, const PlannedBoard*> seen;
    for (const PlannedBoard& board : boards) {
        const auto [first, fresh] = seen.emplace(portKey(ports, board.port), &board);
        if (!fresh) {
            refuseOnePort(board, *first->second);
        }
    }
}

}  // namespace

// A single --port that is a pattern counts as many, since it may match any number of ports.
bool namesManyBoards(const StationOptions& options) {
    return options.plan || options.ports.size() > 1 ||
           (options.ports.size() == 1 && isPortPattern(options.ports.front()));
}

std::vector<PlannedBoard> stationBoards(const StationOptions& options,
                                        const std::function<std::vector<PortInfo>()>& present,
                                        const HostAddresses& addresses) {
    std::vector<PlannedBoard> boards;
    if (options.plan) {
        // Each plan line carries its own port, board and image, so these options are refused with
        // a plan. --baud is still allowed and serves lines with no baud column.
        if (!options.ports.empty() || options.board || options.url) {
            throw PlanError(0, "--plan names every board's port, board and image: give it without --port, --board "
                               "and --url");
        }
        boards = parsePlan(readPlanFile(*options.plan), planFolder(*options.plan), options.manifest);
        for (const PlannedBoard& board : boards) {
            // Each plan line must stand for exactly one port.
            if (isPortPattern(board.port)) {
                throw PlanError(board.line, "a plan names one port per line; " + board.port +
                                                " stands for every port it matches");
            }
        }
    } else {
        if (options.ports.empty()) {
            throw PlanError(0, "no port given: name the boards with --port or --plan");
        }
        // --board is needed in every case; --url may be left out only under --manifest. The
        // message names what is missing: with --board and no --url it asks for "--url".
        if (!options.board || (!options.url && !options.manifest)) {
            throw PlanError(0, std::string("every port needs ") +
                                   (options.board ? "--url" : options.url ? "--board" : "--board and --url"));
        }
        for (const std::string& port : options.ports) {
            // A plain name stands for itself; a pattern is replaced by the matching ports of this
            // machine.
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
        // Each board needs its own speed or --baud; the message mentions a baud column only for
        // plan boards.
        if (!board.baud && !options.baud) {
            throw PlanError(board.line, "no speed for " + board.port + ": give --baud" +
                                            (board.line > 0 ? " or a baud column" : ""));
        }
    }
    refuseSamePort(boards, present);
    // An empty lookup skips resolving, so remote hosts are compared only as written, through
    // portKey.
    if (addresses) {
        refuseSameServer(boards, addresses);
    }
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
    // Files are compared by identity and not by name, so a link or another spelling of a kept file
    // is still caught. A report path with no file behind it gives no identity.
    const std::optional<FileIdentity> report = fileIdentity(path);
    if (!report) {
        return;  // a new file: nothing there to overwrite
    }
    for (const std::string& file : kept) {
        // A kept file that does not exist gives no identity, which never equals the report's
        // existing one.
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
        // The FileError's reason is kept after the report's path.
        throw std::runtime_error("cannot write the report " + path + ": " + error.what());
    }
}

}  // namespace boardflash
