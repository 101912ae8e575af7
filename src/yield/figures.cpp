/*
 * Tallies upload attempts into yield figures. add files each attempt under a board key and, unless
 * grouping is none, a group key, then counts it in the total and in that group, while each board's
 * state remembers the group of its first attempt. report then counts the boards per group through
 * those iterators and computes every group's figures. Group iterators stay valid because groups_
 * is a std::map, whose inserts never move nodes; this lets boards_ and lastGroup_ hold them. The
 * tie-breaks in add and the sort in figures keep the results the same whatever the order of the
 * attempts.
 */
#include "yield/figures.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace boardflash {

namespace {

constexpr UtcMillis hourMs = 3600 * 1000;
constexpr UtcMillis dayMs = 24 * hourMs;

constexpr std::pair<Grouping, std::string_view> groupingNames[] = {
    {Grouping::hour, "hour"},         {Grouping::day, "day"},     {Grouping::station, "station"},
    {Grouping::operatorName, "operator"}, {Grouping::image, "image"}, {Grouping::code, "code"},
};

// Figures rounded where further places say nothing, so that every store and platform prints them alike.
double rounded(double value, double places) {
    // For example, 0.66666 with 4 places scales to 6666.6, which rounds to 6667 and gives 0.6667.
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

std::optional<std::string> owned(const Field& field) {
    // The group key owns its own copy of the viewed text; a null field stays null.
    return field ? std::optional<std::string>(std::string(*field)) : std::nullopt;
}

bool present(const Field& field) {
    return field && !field->empty();
}

UtcMillis floorTo(UtcMillis when, UtcMillis unit) {
    // Floors toward minus infinity, so times before the epoch fall in the bucket that starts
    // before them: -1 with an hour unit gives -3,600,000, not 0.
    return when >= 0 ? when / unit * unit : -((-when + unit - 1) / unit) * unit;
}

}  // namespace

std::optional<Grouping> groupingNamed(std::string_view name) {
    for (const auto& [by, word] : groupingNames) {
        if (word == name) {
            return by;
        }
    }
    return std::nullopt;
}

std::string_view groupingName(Grouping by) {
    for (const auto& [known, word] : groupingNames) {
        if (known == by) {
            return word;
        }
    }
    // Grouping::none has no entry in the table, so it gets this word.
    return "none";
}

YieldTally::YieldTally(Grouping by) : by_(by), lastGroup_(groups_.end()) {
    boardIds_.reserve(1 << 16);
}

YieldTally::Groups::iterator YieldTally::groupOf(const YieldAttempt& attempt) {
    std::optional<std::string> key;
    switch (by_) {
    case Grouping::none:
        // Without grouping there is no group; callers test for groups_.end().
        return groups_.end();
    case Grouping::hour:
    case Grouping::day: {
        const UtcMillis bucket = floorTo(attempt.started, by_ == Grouping::hour ? hourMs : dayMs);
        // Consecutive attempts in one bucket skip building the key text and the map lookup;
        // lastGroup_ at end, as before the first attempt, forces the lookup.
        if (bucket != lastBucket_ || lastGroup_ == groups_.end()) {
            lastBucket_ = bucket;
            lastGroup_ = groups_.try_emplace(by_ == Grouping::hour ? hourKey(bucket) : dayKey(bucket)).first;
        }
        return lastGroup_;
    }
    case Grouping::station: key = owned(attempt.station); break;
    case Grouping::operatorName: key = owned(attempt.operatorName); break;
    case Grouping::image: key = owned(attempt.image); break;
    case Grouping::code: key = owned(attempt.code); break;
    }
    if (key && key->empty()) {
        key.reset();  // an empty value is no value
    }
    // Rows of one station or image come in runs: the last group is looked at first.
    if (lastGroup_ != groups_.end() && lastGroup_->first == key) {
        return lastGroup_;
    }
    // try_emplace finds the group or adds an empty one, and the result becomes the new last group.
    return lastGroup_ = groups_.try_emplace(std::move(key)).first;
}

void YieldTally::count(Group& group, const YieldAttempt& attempt) {
    // A group's first attempt sets both ends outright, since the zero defaults are not real times.
    group.firstStart = group.attempts == 0 ? attempt.started : std::min(group.firstStart, attempt.started);
    group.lastFinish = group.attempts == 0 ? attempt.finished : std::max(group.lastFinish, attempt.finished);
    ++group.attempts;
    if (attempt.success) {
        group.passedSeconds.push_back(attempt.seconds);
    } else {
        // A failure without a code counts under the null code.
        ++group.failures[owned(attempt.code)];
    }
}

// A board: its label where the row has one, else its adapter's USB serial
// number, else the port within one run. Each kind in a space of its own.
void YieldTally::add(const YieldAttempt& attempt) {
    boardKey_.clear();
    if (present(attempt.label)) {
        // Each kind gets its own one-letter prefix and a 0x1F separator, so a label never equals a
        // serial number or a run and port pair. Run and port are joined by the same separator, and
        // a null one counts as empty.
        boardKey_.append("L\x1f").append(*attempt.label);
    } else if (present(attempt.usbSerial)) {
        boardKey_.append("S\x1f").append(*attempt.usbSerial);
    } else {
        boardKey_.append("P\x1f").append(attempt.run.value_or("")).append("\x1f").append(attempt.port.value_or(""));
    }
    // A new board gets the next index in boards_; try_emplace leaves an existing id untouched and
    // reports whether it added one.
    const auto [id, added] = boardIds_.try_emplace(boardKey_, static_cast<std::uint32_t>(boards_.size()));
    const Groups::iterator group = groupOf(attempt);
    // Every attempt counts in the total, whatever its group.
    count(total_, attempt);
    if (group != groups_.end()) {
        count(group->second, attempt);
    }
    if (added) {
        boards_.push_back(BoardState{attempt.started, attempt.success, attempt.success, group});
        return;
    }
    BoardState& board = boards_[id->second];
    board.passed = board.passed || attempt.success;
    // The first attempt is the earliest; of two that started together, one
    // that failed, then the smaller group key: the same whatever the order.
    const bool earlier =
        attempt.started < board.firstStart ||
        (attempt.started == board.firstStart &&
         (board.firstPassed > attempt.success ||
          (board.firstPassed == attempt.success && group != groups_.end() && group->first < board.group->first)));
    // Only an earlier first attempt moves the board to its group. For example, of a failed and a
    // passed attempt with the same start, the failed one is always first, so firstPassed ends up
    // false.
    if (earlier) {
        board.firstStart = attempt.started;
        board.firstPassed = attempt.success;
        board.group = group;
    }
}

YieldFigures YieldTally::figures(const Group& group, std::int64_t boards, std::int64_t passed,
                                 std::int64_t firstPass) {
    YieldFigures out;
    out.attempts = group.attempts;
    out.boards = boards;
    out.passed = passed;
    out.firstPass = firstPass;
    // Attempts beyond one per board: 10 attempts over 8 boards give 2.
    out.retries = group.attempts - boards;
    if (boards > 0) {
        out.firstPassYield = rounded(static_cast<double>(firstPass) / static_cast<double>(boards), 4);
    }
    const UtcMillis span = group.lastFinish - group.firstStart;
    // A zero or negative span gives no rate. For example, 3 passed over 1,800,000 ms gives 3 *
    // 3,600,000 / 1,800,000 = 6 per hour.
    if (group.attempts > 0 && span > 0) {
        out.unitsPerHour = rounded(static_cast<double>(passed) * hourMs / static_cast<double>(span), 2);
    }
    if (!group.passedSeconds.empty()) {
        std::vector<double> seconds = group.passedSeconds;
        const std::size_t half = seconds.size() / 2;
        // nth_element puts the upper middle value at half, with no larger value before it.
        std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(half), seconds.end());
        double median = seconds[half];
        if (seconds.size() % 2 == 0) {
            // For an even count, the lower middle is the largest value before half: {4, 1, 3, 2}
            // puts 3 at half and 2 before it, so the median is 2.5.
            median = (median + *std::max_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(half))) / 2;
        }
        out.medianSeconds = rounded(median, 3);
    }
    std::int64_t failing = 0;
    for (const auto& [code, count] : group.failures) {
        out.pareto.push_back({code, count, 0, 0});
        failing += count;
    }
    // The most frequent first; of equal counts, by code (a null code last).
    std::stable_sort(out.pareto.begin(), out.pareto.end(), [](const CauseShare& a, const CauseShare& b) {
        if (a.count != b.count) {
            return a.count > b.count;
        }
        // Present codes go before a null code of equal count. Two present codes compare equal
        // here, so stable_sort keeps the failures map's order, sorted by code.
        return a.code.has_value() && !b.code.has_value();
    });
    std::int64_t running = 0;
    for (CauseShare& cause : out.pareto) {
        running += cause.count;
        // failing is above zero whenever pareto has an entry, because every entry's count is at
        // least one.
        cause.share = rounded(static_cast<double>(cause.count) / static_cast<double>(failing), 4);
        cause.cumulative = rounded(static_cast<double>(running) / static_cast<double>(failing), 4);
    }
    return out;
}

YieldReport YieldTally::report() const {
    struct BoardCounts {
        std::int64_t boards = 0;
        std::int64_t passed = 0;
        std::int64_t firstPass = 0;
        void add(const BoardState& board) {
            ++boards;
            passed += board.passed ? 1 : 0;
            firstPass += board.firstPassed ? 1 : 0;
        }
    };
    BoardCounts total;
    // Keyed by the address of each group's key; map nodes do not move, so one address stands for
    // one group.
    std::map<const std::optional<std::string>*, BoardCounts> byGroup;
    for (const BoardState& board : boards_) {
        total.add(board);
        if (board.group != groups_.end()) {
            byGroup[&board.group->first].add(board);
        }
    }
    YieldReport out;
    out.by = by_;
    out.total = figures(total_, total.boards, total.passed, total.firstPass);
    for (const auto& [key, group] : groups_) {
        // operator[] gives zero counts to a group that has attempts but holds none of its boards'
        // first attempts.
        const BoardCounts counts = byGroup[&key];
        YieldFigures figured = figures(group, counts.boards, counts.passed, counts.firstPass);
        figured.key = key;
        out.groups.push_back(std::move(figured));
    }
    // std::map puts a null key first: it goes last.
    if (!out.groups.empty() && !out.groups.front().key) {
        // One rotate moves the null group from the front to the back and keeps the others in key
        // order.
        std::rotate(out.groups.begin(), out.groups.begin() + 1, out.groups.end());
    }
    return out;
}

}  // namespace boardflash
