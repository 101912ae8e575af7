// The yield of a record: plain figures over upload attempts, per group and in
// total. Each attempt counts in the group of its own values (its start's hour,
// its station, its code...); each board counts once, in the group of its
// first attempt, so that the groups' figures add up to the total's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yield/time_text.h"

namespace boardflash {

// A value the record may hold as null.
using Field = std::optional<std::string_view>;

// One attempt as the yield needs it: its times, its outcome and what names its board and its groups.
struct YieldAttempt {
    UtcMillis started = 0;
    UtcMillis finished = 0;
    double seconds = 0;
    bool success = false;
    Field code;
    Field station;
    Field operatorName;
    Field image;
    Field label;
    Field usbSerial;
    Field run;
    Field port;
};

enum class Grouping { none, hour, day, station, operatorName, image, code };

// "hour", "day", ...; nothing for a word that is none of them.
std::optional<Grouping> groupingNamed(std::string_view name);
std::string_view groupingName(Grouping by);

// The failing attempts of one code.
struct CauseShare {
    std::optional<std::string> code;
    std::int64_t count = 0;
    double share = 0;       // of the failing attempts, 0 to 1
    double cumulative = 0;  // this code's share and those of every code before it
};

struct YieldFigures {
    std::optional<std::string> key;  // the group's; null for the total and for a group of attempts without the value
    std::int64_t attempts = 0;
    std::int64_t boards = 0;
    std::int64_t passed = 0;     // boards with an attempt that passed
    std::int64_t firstPass = 0;  // boards whose first attempt passed
    std::optional<double> firstPassYield;  // firstPass / boards; none without boards
    std::int64_t retries = 0;    // attempts - boards
    std::optional<double> unitsPerHour;  // passed per hour from the first start to the last finish
    std::optional<double> medianSeconds; // of the attempts that passed
    std::vector<CauseShare> pareto;      // the most frequent code first
};

struct YieldReport {
    Grouping by = Grouping::none;
    std::optional<UtcMillis> since;
    std::optional<UtcMillis> until;
    YieldFigures total;
    std::vector<YieldFigures> groups;  // ordered by key, a null key last
};

// Takes attempts in any order and gives the same figures whatever the order.
class YieldTally {
public:
    explicit YieldTally(Grouping by);
    void add(const YieldAttempt& attempt);
    YieldReport report() const;

private:
    struct Group {
        std::int64_t attempts = 0;
        UtcMillis firstStart = 0;
        UtcMillis lastFinish = 0;
        std::vector<double> passedSeconds;
        std::map<std::optional<std::string>, std::int64_t> failures;
    };
    using Groups = std::map<std::optional<std::string>, Group>;
    struct BoardState {
        UtcMillis firstStart = 0;
        bool firstPassed = false;
        bool passed = false;
        Groups::iterator group;  // its first attempt's; groups_.end() without grouping
    };

    static void count(Group& group, const YieldAttempt& attempt);
    static YieldFigures figures(const Group& group, std::int64_t boards, std::int64_t passed, std::int64_t firstPass);
    Groups::iterator groupOf(const YieldAttempt& attempt);

    Grouping by_;
    std::unordered_map<std::string, std::uint32_t> boardIds_;
    std::string boardKey_;  // reused for each attempt's
    std::vector<BoardState> boards_;  // by board id
    Group total_;
    Groups groups_;
    UtcMillis lastBucket_ = -1;  // with --by hour or day: the one whose group `lastGroup_` is
    Groups::iterator lastGroup_;  // the last attempt's group
};

}  // namespace boardflash
