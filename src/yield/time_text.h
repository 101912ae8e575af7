// Times as the yield's options give them and its figures show them:
// milliseconds since 1970 UTC, read from ISO 8601 text or a span back from now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boardflash {

// Milliseconds since 1970-01-01T00:00:00Z.
using UtcMillis = std::int64_t;

// TIME as --since and --until take it: an ISO 8601 date (2026-12-16, its
// midnight), a date and time (2026-12-16T15:30, seconds and their fraction
// optional, 'T' or one space between), UTC unless a zone follows (Z, +02:00,
// -0500); or a span back from `now`: a whole number and m, h, d or w (8h, 7d).
// Nothing when the text is none of these.
std::optional<UtcMillis> parseTime(std::string_view text, UtcMillis now);

// The record's own form, 2026-12-16T15:52:35.123Z, read fast (a row's
// started and finished); any other form as parseTime reads it.
std::optional<UtcMillis> parseRecordTime(std::string_view text);

// UTC as ISO 8601 with milliseconds and a Z, the record's own form.
std::string isoMillis(UtcMillis when);

// The hour and the day that hold `when`, as group keys: 2026-12-16T15:00Z, 2026-12-16.
std::string hourKey(UtcMillis when);
std::string dayKey(UtcMillis when);

}  // namespace boardflash
