// The boards one run names: every --port given (a usb:VID:PID:* pattern
// standing for every port it matches), all with the same --board, --url and
// --baud; or the lines of a plan file. Whatever is wrong with them is refused
// here, before any port opens: the same port twice included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serial/ports.h"
#include "station/plan.h"

namespace boardflash {

struct StationOptions {
    std::vector<std::string> ports;   // --port, each time it was given
    std::optional<std::string> plan;  // --plan FILE
    std::optional<std::string> board;
    std::optional<std::string> url;
    std::optional<std::string> baud;
    std::optional<std::string> sha256;  // --sha256, for the image of --url
    bool manifest = false;              // --manifest: a board without an image takes the manifest's
};

// Whether these options name many boards (or a plan, or a pattern), rather
// than the one upload of a single --port.
bool namesManyBoards(const StationOptions& options);

// A remote host's addresses at a TCP port, as bytes that are equal for one
// address (hostAddresses); throws PortError when it cannot be found.
using HostAddresses = std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)>;

// The boards, in the order given. `present` lists the ports of this machine;
// it is asked only when a usb: name is given. `addresses` is asked only for
// remote names of one TCP port whose hosts are written differently
// (localhost and 127.0.0.1): sharing an address, they are one port. A host
// it cannot find is left to the opening; empty, hosts are compared as
// written. Throws PlanError saying what is wrong, with the plan's line where
// there is one.
std::vector<PlannedBoard> stationBoards(const StationOptions& options,
                                        const std::function<std::vector<PortInfo>()>& present,
                                        const HostAddresses& addresses = {});

// The text of a file, for the plan. Throws PlanError when it cannot be read.
std::string readPlanFile(const std::string& path);

// Refuses, before any board is touched, a report path that holds a FIFO, a
// device or a folder (writing it would block or fail after every upload), or
// that leads, by whatever name or link, to one of the `kept` files (the plan,
// the record, an image): the report would overwrite it. Throws PlanError.
void refuseReportTarget(const std::string& path, const std::vector<std::string>& kept);

// Writes the text to the file, replacing it. Throws std::runtime_error with
// the reason when it cannot.
void writeReportFile(const std::string& path, const std::string& text);

}  // namespace boardflash
