// One small record and the figures --yield must find in it, the same from
// every store: a board retried across an hour boundary, a board that never
// passes, rows without a label (the port within one run names the board) or
// an operator, two stations, a row outside the window.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "record/store.h"
#include "yield/figures.h"

namespace boardflash::testing {

// Builds one attempt row; a row succeeds exactly when it has no code, and that code is the failure
// cause the pareto counts. Every row shares one port, so unlabelled rows are told apart by their
// run alone: r1's three attempts make one board, and r2's one attempt makes another.
inline UploadRow seedRow(const std::string& id, const std::string& station, Text operatorName, Text label,
                         const std::string& run, const std::string& started, const std::string& finished,
                         double seconds, Text code) {
    UploadRow row;
    row.attemptId = id;
    row.run = run;
    row.started = started;
    row.finished = finished;
    row.seconds = seconds;
    row.station = station;
    row.operatorName = std::move(operatorName);
    row.label = std::move(label);
    row.port = "/dev/ttyUSB0";
    // The image follows the station, so each station flashes its own file.
    row.image = station == "A" ? "/img/a.bin" : "/img/b.bin";
    row.success = !code;
    row.code = std::move(code);
    row.toolVersion = "1";
    return row;
}

inline std::vector<UploadRow> yieldSeed() {
    // Times on the seed day built from a clock time; row 9 alone lies on the day before, so every
    // case windowed from the seed day leaves it out.
    const auto at = [](const char* time) { return std::string("2026-12-16T") + time + ".000Z"; };
    const Text none;
    // Trace of the whole record: L1 fails and then passes (one board, not a first pass), L2
    // passes, r1 fails twice and then passes, r2 passes, L3 only fails, and L4 passes. That gives
    // 9 attempts, 6 boards, 5 passed, 3 first passes, a yield of 3/6 = 0.5 and 9 - 6 = 3 retries.
    return {
        seedRow("1", "A", "ann", "L1", "r0", at("14:58:00"), at("14:58:02"), 2, "timeout"),
        seedRow("2", "A", "ann", "L1", "r0", at("15:01:00"), at("15:01:10"), 10, none),
        seedRow("3", "A", "ann", "L2", "r0", at("14:59:00"), at("14:59:12"), 12, none),
        seedRow("4", "B", none, none, "r1", at("15:10:00"), at("15:10:03"), 3, "refused"),
        seedRow("5", "B", none, none, "r1", at("15:12:00"), at("15:12:03"), 3, "refused"),
        seedRow("6", "B", none, none, "r1", at("15:14:00"), at("15:14:08"), 8, none),
        seedRow("7", "B", none, none, "r2", at("15:20:00"), at("15:20:09"), 9, none),
        seedRow("8", "A", "ann", "L3", "r0", at("15:30:00"), at("15:30:01"), 1, "timeout"),
        seedRow("9", "A", "ann", "L4", "r0", "2026-12-15T10:00:00.000Z", "2026-12-15T10:00:05.000Z", 5, none),
    };
}

// key: attempts boards passed first_pass first_pass_yield retries
// units_per_hour median_seconds, then code:count:share:cumulative_share.
inline std::string figuresLine(const YieldFigures& figures) {
    // Prints a missing figure as null and any other with %g, which keeps up to six significant
    // digits, so a table figure such as 0.3333 matches only if the report holds it at that
    // precision.
    const auto number = [](const std::optional<double>& value) {
        if (!value) {
            return std::string("null");
        }
        char text[32];
        std::snprintf(text, sizeof text, "%g", *value);
        return std::string(text);
    };
    // A total has no key and prints null; a group without a key, such as rows without an operator,
    // prints null as well.
    std::string line = (figures.key ? *figures.key : "null") + ": " + std::to_string(figures.attempts) + " " +
                       std::to_string(figures.boards) + " " + std::to_string(figures.passed) + " " +
                       std::to_string(figures.firstPass) + " " + number(figures.firstPassYield) + " " +
                       std::to_string(figures.retries) + " " + number(figures.unitsPerHour) + " " +
                       number(figures.medianSeconds);
    // Causes follow in the report's order, with a missing code printed as null.
    for (const CauseShare& cause : figures.pareto) {
        line += " " + cause.code.value_or("null") + ":" + std::to_string(cause.count) + ":" + number(cause.share) +
                ":" + number(cause.cumulative);
    }
    return line;
}

// One windowed query and the exact lines its report must print.
struct YieldCase {
    const char* what;
    Grouping by;
    // since and until are texts for the time parser; a null leaves that bound open.
    const char* since;
    const char* until;
    std::vector<std::string> lines;  // the total first, then each group
};

// Built once. In the window case the zoned --until is 15:01:00Z, so row 2 falls outside while row
// 1, which starts exactly at --since, stays in: 2 attempts, 2 boards, only L2's pass, and L1 alone
// in the timeout group with no passing time, hence that group's null median.
inline const std::vector<YieldCase>& yieldCases() {
    // In the hour case, rows 1 and 3 open the 14:00 group, and board L1 stays there although it
    // passed at 15:01, so that group shows 2 passed. The 15:00 group holds rows 2 and 4 to 8 and
    // the boards r1, r2 and L3, giving 6 - 3 = 3 retries and a median of 9 from the passing 10, 8
    // and 9 seconds.
    static const std::vector<YieldCase> cases{
        {"the whole record: a retried board counts once, and not as passing first",
         Grouping::none, nullptr, nullptr,
         {"null: 9 6 5 3 0.5 3 0.17 9 refused:2:0.5:0.5 timeout:2:0.5:1"}},
        {"by hour: the board retried after the hour counts in the hour of its first attempt, the retry in the next",
         Grouping::hour, "2026-12-16", nullptr,
         {"null: 8 5 4 2 0.4 3 7.5 9.5 refused:2:0.5:0.5 timeout:2:0.5:1",
          "2026-12-16T14:00Z: 2 2 2 1 0.5 0 100 12 timeout:1:1:1",
          "2026-12-16T15:00Z: 6 3 2 1 0.3333 3 4.14 9 refused:2:0.6667:0.6667 timeout:1:0.3333:1"}},
        {"two stations", Grouping::station, "2026-12-16", nullptr,
         {"null: 8 5 4 2 0.4 3 7.5 9.5 refused:2:0.5:0.5 timeout:2:0.5:1",
          "A: 4 3 2 1 0.3333 1 3.75 11 timeout:2:1:1",
          "B: 4 2 2 1 0.5 2 11.82 8.5 refused:2:1:1"}},
        {"rows without an operator make a group of their own, last", Grouping::operatorName, "2026-12-16", nullptr,
         {"null: 8 5 4 2 0.4 3 7.5 9.5 refused:2:0.5:0.5 timeout:2:0.5:1",
          "ann: 4 3 2 1 0.3333 1 3.75 11 timeout:2:1:1",
          "null: 4 2 2 1 0.5 2 11.82 8.5 refused:2:1:1"}},
        {"--since inclusive, --until exclusive (a zone given)", Grouping::code, "2026-12-16T14:58:00Z",
         "2026-12-16T16:01:00+01:00",
         {"null: 2 2 1 1 0.5 0 50 12 timeout:1:1:1",
          "timeout: 1 1 0 0 0 0 0 null timeout:1:1:1",
          "null: 1 1 1 1 1 0 300 12"}},
        {"an empty window", Grouping::hour, "2027-01-01", nullptr, {"null: 0 0 0 0 null 0 null null"}},
    };
    // Returns the shared table by reference; it lives for the whole program.
    return cases;
}

// Every case counted by `count` (a store's figures for the window) as the table says.
inline void expectYieldCases(const std::function<YieldReport(Grouping, const char*, const char*)>& count) {
    // Runs the cases in table order, and a failing comparison names its case through the trace
    // below.
    for (const YieldCase& yieldCase : yieldCases()) {
        SCOPED_TRACE(yieldCase.what);
        const YieldReport report = count(yieldCase.by, yieldCase.since, yieldCase.until);
        // The total line comes first, then the groups in the report's order, and all must match
        // the table's lines exactly.
        std::vector<std::string> lines{figuresLine(report.total)};
        for (const YieldFigures& group : report.groups) {
            lines.push_back(figuresLine(group));
        }
        EXPECT_EQ(lines, yieldCase.lines);
    }
}

}  // namespace boardflash::testing
