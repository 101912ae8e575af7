/*
 * Builds the live page's model from the objects of the --json stream. take switches on each
 * object's "type" and updates the tile of its port, which tileOf finds or appends. It also counts
 * passes per UTC hour and failures per error code, and marks the run ended when the summary
 * arrives. snapshotFields derives the totals, per-board percentages, the hourly series and the
 * failure codes ranked by count from that state; utcText formats the times.
 */
#include "serve/live_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace boardflash {

LiveState::LiveState(const std::vector<PlannedBoard>& boards, double started, bool yield)
    : started_(started), yield_(yield) {
    for (const PlannedBoard& board : boards) {
        Tile tile;
        tile.port = board.port;
        tile.board = board.board;
        tile.image = board.image;
        // A plan without a label gives a JSON null.
        tile.label = board.label ? Json(*board.label) : Json(nullptr);
        tiles_.push_back(std::move(tile));
    }
}

Tile& LiveState::tileOf(const std::string& port) {
    // Tiles keep the plan's order, and a port not in the plan is appended at the end; the
    // reference returned stays valid only until another tile is added.
    const auto found = std::find_if(tiles_.begin(), tiles_.end(), [&](const Tile& tile) { return tile.port == port; });
    if (found != tiles_.end()) {
        return *found;
    }
    Tile tile;
    tile.port = port;
    return tiles_.emplace_back(std::move(tile));
}

void LiveState::take(const Json& object) {
    // An object without a type gives "", which matches no branch below but still adds a tile for
    // its port.
    const std::string type = object.value("type", "");
    if (type == "summary") {
        ended_ = true;
        return;
    }
    // Apart from the summary, an object without a string port changes nothing.
    if (!object.contains("port") || !object["port"].is_string()) {
        return;
    }
    Tile& tile = tileOf(object["port"].get<std::string>());
    if (type == "begin") {
        tile.state = "identifying";
        tile.attempt += 1;
        tile.board = object.value("board", tile.board);
        tile.image = object.value("image", tile.image);
        tile.bytes = 0;
        // A begin's "bytes" is the size to write, taken as the total; bytes written and refusals
        // start again at zero for the new attempt.
        tile.total = object.value("bytes", std::uint64_t{0});
        tile.refusals = 0;
    } else if (type == "progress") {
        tile.state = "writing";
        tile.bytes = object.value("bytes", tile.bytes);
        tile.total = object.value("total", tile.total);
        tile.refusals = 0;
    } else if (type == "refused") {
        // refusals holds the current frame's count, so begin, progress and end all reset it.
        tile.refusals = object.value("refusals", 0);
    } else if (type == "end") {
        const bool success = object.value("result", "") == "success";
        tile.state = success ? "done" : "failed";
        tile.bytes = object.value("bytes", tile.bytes);
        tile.refusals = 0;
        if (success) {
            // time counts from the start, so adding started_ gives seconds since 1970: started
            // 7200.5 and time 3600 give 10800.5, which is hour 3.
            const double at = started_ + object.value("time", 0.0);
            passedByHour_[static_cast<long long>(std::floor(at / 3600))] += 1;
        } else if (object.contains("error")) {
            tile.error = object["error"];
            // An error without a code is counted under "".
            failuresByCode_[object["error"].value("code", "")] += 1;
        }
    }
}

Json LiveState::snapshotFields() const {
    Json boards = Json::array();
    int done = 0;
    int failed = 0;
    int active = 0;
    for (const Tile& tile : tiles_) {
        done += tile.state == "done" ? 1 : 0;
        failed += tile.state == "failed" ? 1 : 0;
        active += tile.state == "identifying" || tile.state == "writing" ? 1 : 0;
        const std::uint64_t percent =
            tile.total == 0 ? (tile.state == "done" ? 100 : 0) : std::min<std::uint64_t>(tile.bytes * 100 / tile.total, 100);
        boards.push_back(Json{{"port", tile.port},
                              {"board", tile.board},
                              {"image", tile.image},
                              {"label", tile.label},
                              {"state", tile.state},
                              {"attempt", tile.attempt},
                              {"bytes", tile.bytes},
                              {"total", tile.total},
                              {"percent", percent},
                              {"refusals", tile.refusals},
                              {"error", tile.error}});
    }
    Json hours = Json::array();
    for (const auto& [hour, passed] : passedByHour_) {
        // The first 13 characters are the date and hour, so hour 3 gives "1970-01-01T03:00:00Z".
        hours.push_back(Json{{"hour", utcText(static_cast<double>(hour) * 3600).substr(0, 13) + ":00:00Z"},
                             {"passed", passed}});
    }
    std::vector<std::pair<std::string, int>> ranked(failuresByCode_.begin(), failuresByCode_.end());
    // Sorted by count, largest first; the stable sort keeps codes with equal counts in the map's
    // alphabetical order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json pareto = Json::array();
    for (const auto& [code, count] : ranked) {
        pareto.push_back(Json{{"code", code}, {"count", count}});
    }
    const int count = static_cast<int>(tiles_.size());
    return Json{{"started", utcText(started_)},
                {"ended", ended_},
                {"yield", yield_},
                {"totals", Json{{"boards", count},
                                {"done", done},
                                {"failed", failed},
                                {"active", active},
                                {"waiting", count - done - failed - active}}},
                {"boards", boards},
                {"hours", hours},
                {"pareto", pareto}};
}

std::string utcText(double secondsSince1970) {
    using namespace std::chrono;
    // Rounding to whole milliseconds comes first, so 9.2499 s becomes 9250 ms and the fields below
    // never carry it over.
    const auto milliseconds = static_cast<long long>(std::llround(secondsSince1970 * 1000));
    const sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(milliseconds)};
    // floor, unlike a plain division, goes down for times before 1970 too, so the time of day
    // stays positive.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::milliseconds> time{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
    return text;
}

}  // namespace boardflash
