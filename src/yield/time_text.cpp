/*
 * Reads and writes record times as milliseconds since the Unix epoch in UTC. parseTime takes
 * relative spans such as 30m or 2w, dates, and date-times with optional seconds, fraction and
 * zone. parseRecordTime tries the fixed 24-character form by position before falling back to
 * parseTime. isoMillis writes that same form, and hourKey and dayKey cut it down to group keys.
 */
#include "yield/time_text.h"

#include <chrono>
#include <cstdio>

namespace boardflash {

namespace {

using namespace std::chrono;

constexpr UtcMillis secondMs = 1000;
constexpr UtcMillis minuteMs = 60 * secondMs;
constexpr UtcMillis hourMs = 60 * minuteMs;
constexpr UtcMillis dayMs = 24 * hourMs;

// Reads exactly `count` digits at `at`, moving past them.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // Fails without moving at when the text is too short or holds a non-digit; value may already
    // be partly changed by then.
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool skip(std::string_view text, std::size_t& at, char wanted) {
    if (at < text.size() && text[at] == wanted) {
        ++at;
        return true;
    }
    return false;
}

std::optional<UtcMillis> span(std::string_view text, UtcMillis now) {
    // At least one digit plus a unit letter, and at most nine digits.
    if (text.size() < 2 || text.size() > 10) {
        return std::nullopt;
    }
    UtcMillis count = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        count = count * 10 + (text[i] - '0');
    }
    switch (text.back()) {
    // For example, "90m" is now minus 5,400,000 ms; an unknown unit letter means the text is no
    // span.
    case 'm': return now - count * minuteMs;
    case 'h': return now - count * hourMs;
    case 'd': return now - count * dayMs;
    case 'w': return now - count * 7 * dayMs;
    default: return std::nullopt;
    }
}

// The zone's offset east of UTC in milliseconds, from `at` to the end.
std::optional<UtcMillis> zone(std::string_view text, std::size_t at) {
    // No zone, or Z, means UTC.
    if (at == text.size()) {
        return 0;
    }
    if (text.substr(at) == "Z" || text.substr(at) == "z") {
        return 0;
    }
    const char sign = text[at];
    if (sign != '+' && sign != '-') {
        return std::nullopt;
    }
    ++at;
    int hours = 0;
    int minutes = 0;
    if (!digits(text, at, 2, hours)) {
        return std::nullopt;
    }
    // The colon is optional, so +0530 and +05:30 read alike; with hours alone, as in +05, the
    // minutes stay 0.
    skip(text, at, ':');
    if (at < text.size() && !digits(text, at, 2, minutes)) {
        return std::nullopt;
    }
    if (at != text.size() || hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    const UtcMillis offset = hours * hourMs + minutes * minuteMs;
    // Offsets east of UTC are positive and parseTime subtracts them, so 12:00+02:00 becomes 10:00
    // UTC.
    return sign == '+' ? offset : -offset;
}

}  // namespace

std::optional<UtcMillis> parseTime(std::string_view text, UtcMillis now) {
    // A span is tried first; when that fails, the text is read as a date from its start.
    if (const auto back = span(text, now)) {
        return back;
    }
    std::size_t at = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!digits(text, at, 4, year) || !skip(text, at, '-') || !digits(text, at, 2, month) || !skip(text, at, '-') ||
        !digits(text, at, 2, day)) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    // This is midnight UTC of the date; a date alone is returned as that, with no zone read.
    UtcMillis when = duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
    if (at == text.size()) {
        return when;
    }
    // The date and time may be separated by T, t or a space.
    if (!skip(text, at, 'T') && !skip(text, at, 't') && !skip(text, at, ' ')) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digits(text, at, 2, hour) || !skip(text, at, ':') || !digits(text, at, 2, minute)) {
        return std::nullopt;
    }
    if (skip(text, at, ':')) {
        if (!digits(text, at, 2, second)) {
            return std::nullopt;
        }
        // A fraction is read only after seconds, with either . or , as its mark.
        if (skip(text, at, '.') || skip(text, at, ',')) {
            // The fraction's first three digits count; more say nothing a millisecond does not.
            UtcMillis fraction = 0;
            std::size_t places = 0;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                if (places < 3) {
                    fraction = fraction * 10 + (text[at] - '0');
                }
                ++places;
                ++at;
            }
            if (places == 0) {
                return std::nullopt;
            }
            // Short fractions are scaled to milliseconds: ".5" gives 500 and ".25" gives 250.
            for (std::size_t p = places; p < 3; ++p) {
                fraction *= 10;
            }
            when += fraction;
        }
    }
    // The range checks come after every field is read, and a second of 60 is refused.
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::optional<UtcMillis> offset = zone(text, at);
    if (!offset) {
        return std::nullopt;
    }
    return when + hour * hourMs + minute * minuteMs + second * secondMs - *offset;
}

std::optional<UtcMillis> parseRecordTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ: the days from the date, the rest by place.
    if (text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
        text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
        std::size_t at = 0;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
        // Each ++at steps over a separator already checked by position and is always nonzero, so
        // only a non-digit can stop the chain.
        const bool read = digits(text, at, 4, year) && ++at && digits(text, at, 2, month) && ++at &&
                          digits(text, at, 2, day) && ++at && digits(text, at, 2, hour) && ++at &&
                          digits(text, at, 2, minute) && ++at && digits(text, at, 2, second) && ++at &&
                          digits(text, at, 3, ms);
        const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
        if (read && date.ok() && hour < 24 && minute < 60 && second < 60) {
            return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() + hour * hourMs +
                   minute * minuteMs + second * secondMs + ms;
        }
    }
    // Text the fixed form refuses is read by parseTime with now at 0, so a relative span there
    // counts back from the epoch.
    return parseTime(text, 0);
}

std::string isoMillis(UtcMillis when) {
    const sys_time<milliseconds> at{milliseconds(when)};
    // floor rounds toward the past, so a negative time gives a day before the epoch and a
    // non-negative time of day.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    return text;
}

std::string hourKey(UtcMillis when) {
    // The first 13 characters are YYYY-MM-DDTHH, completed with :00Z.
    return isoMillis(when).substr(0, 13) + ":00Z";
}

std::string dayKey(UtcMillis when) {
    // The first 10 characters, YYYY-MM-DD.
    return isoMillis(when).substr(0, 10);
}

}  // namespace boardflash
