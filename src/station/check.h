// What can be found wrong with a run of many boards before any port opens,
// all of it at once: a run that would flash half the boards and then stop at
// a missing image or a mistyped port name is refused whole instead. And, for
// --check, whether each board's port could be had.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station/plan.h"
#include "transfer/download.h"

namespace boardflash {

// What a problem concerns: a board's image, its port's name or its speed, or
// the run as a whole (the report's folder).
enum class Concern { image, portName, speed, report };

struct Problem {
    std::optional<std::size_t> board;  // the board's place in the list; none for the run's own
    Concern concern;
    std::string text;  // names the image, port or folder it is about
};

// Every problem of the run, board by board in their order, the run's own
// last: an image that is missing, not a regular file, unreadable or of 4 GiB
// or more; a usb: identity or a remote port name that is not of its form (its
// options included); a speed that is not a positive decimal integer; a report
// whose folder does not exist. Reads the file system, opens no port; each
// image is looked at once however many boards share it. `baud` is --baud, for
// boards whose line names none.
std::vector<Problem> runProblems(const std::vector<PlannedBoard>& boards, const std::optional<std::string>& baud,
                                 const std::optional<std::string>& report);

// The size of a board's image as the check found it; none when it could not.
std::optional<std::uint64_t> imageBytes(const std::string& path);

// Seconds a socket:// port is listened to after connecting, at most: a
// server that accepts and then closes at once (ser2net's "Port already in
// use" to a second client, a listener that is no board's) says so within
// them. A quiet connection ends the listening after one read window.
inline constexpr double listenAfterConnecting = 1.0;

// Opens each board's port as its upload would and releases it at once,
// boards side by side, at most `jobs` ports open at once (0: all); nothing
// is written to any port. A socket:// port is listened to for
// listenAfterConnecting seconds by `clock` first: closed meanwhile, it is a
// problem. Boards marked in `skip` are left alone (their names cannot be
// opened). Returns, per board, why its port could not be had.
std::vector<std::optional<Failure>> probePorts(
    const std::vector<PlannedBoard>& boards, const std::optional<std::string>& baud, const std::vector<bool>& skip,
    const std::function<Port(const Text& port, const Text& baud)>& open, std::size_t jobs, const Clock& clock);

}  // namespace boardflash
