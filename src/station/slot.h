// A slot is a place (a hub's port, a fixture's adapter); a board is a thing
// that comes into it, is flashed once and leaves. Where each slot stands, as
// plain values the views draw, and the rule that tells a flapping slot.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "transfer/failure.h"

namespace boardflash {

enum class SlotState { empty, settling, flashing, passed, failed, skipped, flapping };

// The state's name as the --json stream writes it: "empty", "settling", ...
const char* slotStateName(SlotState state);

struct SlotStatus {
    std::string slot;  // the place: udev's ID_PATH for a hot-plug slot, the port as given for a fixed one
    std::string port;  // the port in it now, or last
    SlotState state = SlotState::empty;
    int percent = 0;                  // flashing: of the image the board took
    int attempt = 1;                  // flashing: with --retry, the attempt under way
    std::optional<Failure> failure;   // failed: why
    std::string flashedAt;            // skipped: when the same image passed on this board (UTC, ISO 8601)
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};

// Whether `text` fits the shell-style pattern: * any run of characters, ?
// one, [abc] [a-z] [!abc] one of a set, \ takes the next character as it is.
// The same on every system (Windows has no fnmatch).
bool globMatch(const std::string& pattern, const std::string& text);

// A slot whose port came this many times within the window flaps: a loose
// cable, a board that resets over and over. It is left alone until it has
// been quiet (no port coming or going) for `quiet` seconds.
struct FlapRule {
    int arrivals = 6;
    double window = 30;
    double quiet = 10;
};

class FlapWatch {
public:
    explicit FlapWatch(FlapRule rule = {}) : rule_(rule) {}
    // A port came at `now` (seconds on a monotonic clock); returns whether the slot flaps.
    bool arrived(double now);
    // The port went at `now`.
    void left(double now);
    // Whether the slot flaps at `now`; it stops once quiet long enough, and
    // its count starts afresh.
    bool flapping(double now);
    // When a flapping slot will be quiet enough, if nothing comes or goes before.
    double quietAt() const { return lastChange_ + rule_.quiet; }

private:
    FlapRule rule_;
    std::deque<double> arrivals_;
    double lastChange_ = 0;
    bool flapping_ = false;
};

}  // namespace boardflash
