/*
 * Checks a script's selectors once at construction, then, per frame, names the frame's selector,
 * chooses the answer and keeps what the board takes. In answer, the order is: a malformed frame
 * gets NO, then vanish, silence, the remaining refusals, and finally a custom or default reply.
 * Only an answer that is exactly OK calls take, which builds the image, records the announced size
 * and marks the end.
 */
#include "loader.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "frame_reader.h"

namespace vboard::detail {

namespace {

// 252 data types: after 251 taken frames the expected type is 255, and after 252 it wraps back to
// 4.
constexpr std::size_t kDataTypes = 256 - kFirstData;  // the data counter wraps 255 -> 4

const std::string kOk = "OK\r\n";
const std::string kNo = "NO\r\n";

bool payloadIs(const Frame& frame, std::string_view text) {
    return frame.payload.size() == text.size() &&
           std::equal(text.begin(), text.end(), frame.payload.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

void checkSelector(const std::string& selector) {
    if (selector == "identify" || selector == "size" || selector == "begin" || selector == "end") return;
    const std::string_view prefix = "data:";
    if (selector.size() > prefix.size() && selector.compare(0, prefix.size(), prefix) == 0) {
        const std::string digits = selector.substr(prefix.size());
        // The size check above makes digits non-empty; at most nine digits keeps stoul in range,
        // and data:0 is rejected.
        if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 9 &&
            std::stoul(digits) >= 1) {
            return;
        }
    }
    throw std::invalid_argument("unknown selector '" + selector +
                                "' (expected identify, size, begin, data:K with K >= 1, or end)");
}

}  // namespace

Loader::Loader(const Script& script)
    : name_(script.name),
      refuse_(script.refuse),
      silent_(script.silent),
      reply_(script.reply),
      vanishAt_(script.vanishAt) {
    for (const auto& [selector, count] : refuse_) {
        checkSelector(selector);
        if (count < 0) throw std::invalid_argument("negative refusal count for '" + selector + "'");
    }
    for (const auto& selector : silent_) checkSelector(selector);
    for (const auto& entry : reply_) checkSelector(entry.first);
    if (vanishAt_) checkSelector(*vanishAt_);
}

std::string Loader::selectorFor(const Frame& frame) const {
    switch (frame.type) {
        case kIdentify: return "identify";
        case kSize: return "size";
        case kBegin: return "begin";
        case kEnd: return "end";
        // Counts from 1 over taken data frames, so a refused or resent frame keeps the same
        // selector.
        default: return "data:" + std::to_string(accepted_ + 1);
    }
}

// Strict on purpose: a host that sends a wrong payload or skips a counter
// value gets refused, so its tests fail loudly instead of passing on a board
// more lenient than the real one.
bool Loader::wellFormed(const Frame& frame) const {
    if (!frame.checkOk) return false;
    switch (frame.type) {
        case kIdentify: return payloadIs(frame, "Board");
        case kSize: return frame.payload.size() == 4;
        case kBegin: return payloadIs(frame, "begin:");
        case kEnd: return payloadIs(frame, "end.");
        default:
            // Data frames must carry their expected type, so a skipped or repeated counter is
            // refused.
            return !frame.payload.empty() && frame.payload.size() <= kMaxPayload &&
                   frame.type == kFirstData + accepted_ % kDataTypes;
    }
}

Decision Loader::answer(const Frame& frame, const std::string& selector) {
    if (!wellFormed(frame)) return {kNo};
    // Checked after wellFormed, so a malformed frame at the vanish selector still gets NO.
    if (vanishAt_ == selector) return {std::nullopt, true};
    if (silent_.count(selector) != 0) return {};
    // Each refusal uses up one count; at zero the frame falls through to the normal answer.
    if (auto it = refuse_.find(selector); it != refuse_.end() && it->second > 0) {
        --it->second;
        return {kNo};
    }
    const auto custom = reply_.find(selector);
    std::string out = custom != reply_.end() ? custom->second : frame.type == kIdentify ? name_ + "\r\n" : kOk;
    // A custom reply of exactly OK also takes the frame; the identify answer, being the name,
    // never does.
    const bool taken = out == kOk;
    if (taken) take(frame);
    return {std::move(out), false, taken};
}

void Loader::take(const Frame& frame) {
    switch (frame.type) {
        case kIdentify: break;
        case kSize: {
            const auto& p = frame.payload;
            // Big-endian: bytes 00 00 10 00 give 4096. wellFormed has already ensured four bytes.
            size_ = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
            break;
        }
        case kBegin:  // a new upload starts from scratch
            image_.clear();
            // The next data frame is again expected with type 4 and selector data:1.
            accepted_ = 0;
            finished_ = false;
            break;
        case kEnd: finished_ = true; break;
        default:
            image_.insert(image_.end(), frame.payload.begin(), frame.payload.end());
            ++accepted_;
            break;
    }
}

}  // namespace vboard::detail
