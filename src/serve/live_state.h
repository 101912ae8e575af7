// What the live page shows, kept from the objects of the --json stream as
// they pass: every board's tile, the totals, the boards passed per hour and
// the failing attempts counted by code. A page opened late gets it whole, as
// the snapshot object, before the objects that follow.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/json_events.h"
#include "station/plan.h"

namespace boardflash {

struct Tile {
    std::string port;
    std::string board;
    std::string image;
    Json label;  // the plan's, or null
    std::string state = "waiting";  // waiting, identifying, writing, done, failed
    int attempt = 0;                // 0 until the first begin
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    int refusals = 0;  // of the frame in hand
    Json error;        // the last failure's error object, or null
};

class LiveState {
public:
    // `started`: the program's start, in seconds since 1970 (UTC); each
    // object's time counts from it.
    LiveState(const std::vector<PlannedBoard>& boards, double started, bool yield);

    // One object of the stream; objects of a port not yet known add a tile.
    void take(const Json& object);

    // The snapshot's fields (without v, type and time).
    Json snapshotFields() const;

private:
    Tile& tileOf(const std::string& port);

    std::vector<Tile> tiles_;
    double started_;
    bool yield_;
    bool ended_ = false;
    std::map<long long, int> passedByHour_;  // hours since 1970, UTC
    std::map<std::string, int> failuresByCode_;
};

// The UTC time as ISO 8601 with milliseconds: "2026-12-17T14:05:09.250Z".
std::string utcText(double secondsSince1970);

}  // namespace boardflash
