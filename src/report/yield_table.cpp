/*
 * Renders one YieldReport three ways: an aligned text table, an ordered JSON object and CSV text.
 * The table and the CSV both build their value cells through cells, in fieldNames order, and
 * differ only in the ratio formatter they pass: percent with one decimal for the table, a fraction
 * with four decimals for the CSV. A figure that cannot be had becomes "-" in the table, null in
 * JSON and an empty field in the CSV. aligned measures every row before writing any, so a column's
 * width depends on all its cells.
 */
#include "report/yield_table.h"

#include <cstdio>
#include <vector>

#include "report/columns.h"
#include "report/summary.h"

namespace boardflash {

namespace {

using Json = nlohmann::ordered_json;

// The column order shared by both headers and by cells; a figure added in one place but not the
// other would shift every later value under the wrong header.
const char* const fieldNames[] = {"attempts", "boards", "passed", "first_pass", "first_pass_yield",
                                  "retries", "units_per_hour", "median_seconds"};

std::string formatted(const char* format, double value) {
    // snprintf cuts output longer than the 64-byte buffer rather than write past it, and always
    // ends the text with a terminator.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string percent(const std::optional<double>& ratio) {
    // A ratio of 0.875 becomes "87.5%"; "%%" writes the literal sign, and an absent ratio gives
    // "-".
    return ratio ? formatted("%.1f%%", *ratio * 100) : "-";
}

std::string decimal(const std::optional<double>& value, const char* format) {
    return value ? formatted(format, *value) : "-";
}

// The figures of one row, in the order of fieldNames, as text: `ratio` renders the yield.
template <typename Ratio>
std::vector<std::string> cells(const YieldFigures& figures, Ratio ratio) {
    // The braced list must follow fieldNames: counts as whole numbers, units per hour with two
    // decimals, median seconds with three.
    return {std::to_string(figures.attempts),  std::to_string(figures.boards),
            std::to_string(figures.passed),    std::to_string(figures.firstPass),
            ratio(figures.firstPassYield),     std::to_string(figures.retries),
            decimal(figures.unitsPerHour, "%.2f"), decimal(figures.medianSeconds, "%.3f")};
}

Json nullable(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json figuresJson(const YieldFigures& figures, bool keyed) {
    // With keyed false (the total) no "key" member is written; ordered_json keeps the members in
    // the order they are set here, with pareto last.
    Json out = Json::object();
    if (keyed) {
        out["key"] = figures.key ? Json(*figures.key) : Json(nullptr);
    }
    out["attempts"] = figures.attempts;
    out["boards"] = figures.boards;
    out["passed"] = figures.passed;
    out["first_pass"] = figures.firstPass;
    out["first_pass_yield"] = nullable(figures.firstPassYield);
    out["retries"] = figures.retries;
    out["units_per_hour"] = nullable(figures.unitsPerHour);
    out["median_seconds"] = nullable(figures.medianSeconds);
    Json pareto = Json::array();
    for (const CauseShare& cause : figures.pareto) {
        // Shares stay fractions from 0 to 1 here, unlike the table's percent; a cause without a
        // code gets a null code.
        pareto.push_back(Json{{"code", cause.code ? Json(*cause.code) : Json(nullptr)},
                              {"count", cause.count},
                              {"share", cause.share},
                              {"cumulative_share", cause.cumulative}});
    }
    out["pareto"] = std::move(pareto);
    return out;
}

// Columns padded to their widest cell: the first to the left, numbers to the right.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // widths grows to the longest row seen, so rows of different lengths can share one width
        // list.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], characterCount(row[c]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The pad is never negative because widths[c] is the maximum over all rows, this one
            // included. With widths 5 and 3, the row {"ab", "7"} gives "ab", three pad spaces, the
            // two separator spaces, two more pad spaces and "7".
            const std::string pad(widths[c] - characterCount(row[c]), ' ');
            line += c == 0 ? row[c] + pad : "  " + pad + row[c];
        }
        // Cuts trailing blanks, which a padded first cell leaves when it is the row's last cell.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        text += line + '\n';
    }
    return text;
}

std::string keyText(const std::optional<std::string>& key) {
    return key ? *key : "-";
}

}  // namespace

std::string yieldTable(const YieldReport& report) {
    std::vector<std::vector<std::string>> rows;
    // Without a grouping the key column's header cell stays empty.
    std::vector<std::string> header{report.by == Grouping::none ? "" : std::string(groupingName(report.by))};
    header.insert(header.end(), std::begin(fieldNames), std::end(fieldNames));
    rows.push_back(header);
    for (const YieldFigures& group : report.groups) {
        std::vector<std::string> row{keyText(group.key)};
        const std::vector<std::string> figures = cells(group, percent);
        row.insert(row.end(), figures.begin(), figures.end());
        rows.push_back(std::move(row));
    }
    std::vector<std::string> total{"total"};
    const std::vector<std::string> figures = cells(report.total, percent);
    total.insert(total.end(), figures.begin(), figures.end());
    rows.push_back(std::move(total));
    std::string text = aligned(rows);
    // The total's Pareto decides the second section: an empty one prints a sentence instead of a
    // table with only a header.
    if (report.total.pareto.empty()) {
        return text + "\nNo attempt failed.\n";
    }
    std::vector<std::vector<std::string>> causes{{"code", "count", "share", "cumulative_share"}};
    for (const CauseShare& cause : report.total.pareto) {
        // Cause shares go through the same percent as the yields, so 0.5 and 0.75 show as "50.0%"
        // and "75.0%".
        causes.push_back({keyText(cause.code), std::to_string(cause.count), percent(cause.share),
                          percent(cause.cumulative)});
    }
    return text + "\nFailing attempts by code:\n" + aligned(causes);
}

nlohmann::ordered_json yieldJson(const YieldReport& report) {
    Json out = Json::object();
    out["by"] = report.by == Grouping::none ? Json(nullptr) : Json(std::string(groupingName(report.by)));
    out["since"] = report.since ? Json(isoMillis(*report.since)) : Json(nullptr);
    out["until"] = report.until ? Json(isoMillis(*report.until)) : Json(nullptr);
    out["total"] = figuresJson(report.total, false);
    Json groups = Json::array();
    for (const YieldFigures& group : report.groups) {
        groups.push_back(figuresJson(group, true));
    }
    out["groups"] = std::move(groups);
    return out;
}

std::string yieldCsv(const YieldReport& report) {
    // CSV ratios stay fractions with four decimals: 0.875 becomes "0.8750".
    const auto ratio = [](const std::optional<double>& value) { return decimal(value, "%.4f"); };
    const auto line = [&ratio](const std::string& key, const YieldFigures& figures) {
        std::string text = csvField(key);
        for (const std::string& cell : cells(figures, ratio)) {
            text += "," + (cell == "-" ? std::string() : cell);  // a figure that cannot be had: an empty field
        }
        std::string pareto;
        for (const CauseShare& cause : figures.pareto) {
            // Causes join into one field such as "E12 3; E7 1"; a cause without a code leaves an
            // empty code before its count.
            pareto += (pareto.empty() ? "" : "; ") + cause.code.value_or("") + " " + std::to_string(cause.count);
        }
        return text + "," + csvField(pareto) + "\n";
    };
    std::string text = "key";
    for (const char* name : fieldNames) {
        text += std::string(",") + name;
    }
    text += ",pareto\n";
    for (const YieldFigures& group : report.groups) {
        // A group without a key writes an empty key field, where the table shows "-".
        text += line(group.key.value_or(""), group);
    }
    return text + line("total", report.total);
}

}  // namespace boardflash
