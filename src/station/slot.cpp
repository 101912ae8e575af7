/*
 * Names slot states for output, matches slot names against shell-style patterns, and tells whether
 * a slot flaps. globMatch walks pattern and text together and hands each '[' to inSet, which
 * returns the set's verdict and where the set ends. FlapWatch keeps recent arrival times and the
 * time of the last coming or going; arrived() and left() first let a flapping slot recover if it
 * has been quiet long enough.
 */
#include "station/slot.h"

namespace boardflash {

const char* slotStateName(SlotState state) {
    switch (state) {
    case SlotState::empty:
        return "empty";
    case SlotState::settling:
        return "settling";
    case SlotState::flashing:
        return "flashing";
    case SlotState::passed:
        return "passed";
    case SlotState::failed:
        return "failed";
    case SlotState::skipped:
        return "skipped";
    case SlotState::flapping:
        return "flapping";
    }
    // Reached only for a value outside the enumerators, as from a cast.
    return "empty";
}

namespace {

// The set at pattern[at] (just after '['), matched against c; `end` is set
// past the closing ']'. A '[' with no closing ']' is an ordinary character.
std::optional<bool> inSet(const std::string& pattern, std::size_t at, char c, std::size_t& end) {
    std::size_t i = at;
    // A ']' right after '[' or after the negation is a member, not the end: "[]a]" is the set of
    // ']' and 'a'.
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) {
        ++i;
    }
    bool found = false;
    for (bool first = true; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) {
            low = pattern[++i];
        }
        char high = low;
        // A '-' just before ']' is a plain member: "[a-]" is the set of 'a' and '-'.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
        }
        found = found || (low <= c && c <= high);
        ++i;
    }
    if (i >= pattern.size()) {
        return std::nullopt;
    }
    end = i + 1;
    // Example: "[!a-c]" against 'b' finds it in the range, and the negation turns that into false.
    return found != negated;
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = std::string::npos;  // where the last * was, to widen it on a mismatch
    std::size_t starT = 0;
    while (t < text.size()) {
        bool step = false;
        std::size_t next = p + 1;
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                // A '*' first matches nothing; on a later mismatch it takes one more text
                // character and matching resumes just after it. Only the latest '*' is kept: "a*c"
                // against "abc" fails 'c' against 'b', retries at t=2 and matches.
                starP = p++;
                starT = t;
                continue;
            }
            if (c == '?') {
                step = true;
            } else if (c == '[') {
                const std::optional<bool> fits = inSet(pattern, p + 1, text[t], next);
                step = fits ? *fits : text[t] == '[';
                if (!fits) {
                    next = p + 1;
                }
            } else if (c == '\\' && p + 1 < pattern.size()) {
                step = pattern[p + 1] == text[t];
                next = p + 2;
            } else {
                step = c == text[t];
            }
        }
        if (step) {
            p = next;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // The text is used up, so any '*' left matches the empty rest.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool FlapWatch::arrived(double now) {
    // Checked before lastChange_ moves, so the quiet gap measured is the one that ended with this
    // arrival.
    flapping(now);
    lastChange_ = now;
    arrivals_.push_back(now);
    // With the defaults, arrivals at 0, 5, ..., 25 make six within 30 s and flap; at 30 the one at
    // 0 falls out.
    while (!arrivals_.empty() && arrivals_.front() <= now - rule_.window) {
        arrivals_.pop_front();
    }
    if (static_cast<int>(arrivals_.size()) >= rule_.arrivals) {
        flapping_ = true;
    }
    return flapping_;
}

void FlapWatch::left(double now) {
    flapping(now);
    lastChange_ = now;
}

bool FlapWatch::flapping(double now) {
    if (flapping_ && now - lastChange_ >= rule_.quiet) {
        flapping_ = false;
        arrivals_.clear();
    }
    return flapping_;
}

}  // namespace boardflash
