// The yield's figures as people and scripts read them: an aligned table, one
// JSON object, a CSV file. The same field names in all three.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "yield/figures.h"

namespace boardflash {

// A header, a row per group, a total row, then the total's failing attempts
// by code (count, share, cumulative share). Yields and shares in percent;
// a figure that cannot be had (no board, no time between first start and
// last finish, no attempt that passed) as "-".
std::string yieldTable(const YieldReport& report);

// {"by", "since", "until", "total": {...}, "groups": [{"key", ...}]}: yields
// and shares from 0 to 1, a figure that cannot be had as null.
nlohmann::ordered_json yieldJson(const YieldReport& report);

// A header line, a row per group, then a total row (key "total"); the
// Pareto as one field, "code count" pairs joined by "; ".
std::string yieldCsv(const YieldReport& report);

}  // namespace boardflash
