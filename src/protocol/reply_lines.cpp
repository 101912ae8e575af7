#include "protocol/reply_lines.h"

#include <algorithm>
#include <limits>

namespace boardflash {

namespace {

std::size_t longest(std::span<const Bytes> wanted) {
    std::size_t most = 0;
    for (const Bytes& reply : wanted) {
        most = std::max(most, reply.size());
    }
    return most;
}

// Whether position `at` of the tail (at most its size) begins a line.
bool lineStartAt(const ReplyStream& stream, std::size_t at) {
    return at == 0 ? stream.fromStart : stream.tail[at - 1] == '\n';
}

// Whether the tail ends with the first k bytes of the reply, begun on a line of their own.
bool endsWithStartOf(const ReplyStream& stream, const Bytes& reply, std::size_t k) {
    if (k > stream.tail.size()) {
        return false;
    }
    const std::size_t at = stream.tail.size() - k;
    return lineStartAt(stream, at) &&
           std::equal(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(k),
                      stream.tail.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::optional<std::size_t> takeReplyBytes(ReplyStream& stream, std::span<const std::uint8_t> got,
                                          std::span<const Bytes> wanted) {
    // One byte before the longest reply tells whether that reply began a line.
    const std::size_t keep = longest(wanted) + 1;
    for (const std::uint8_t byte : got) {
        stream.tail.push_back(byte);
        // Trimmed in batches, so that a flood of noise costs no more per byte.
        if (stream.tail.size() > 2 * keep) {
            stream.tail.erase(stream.tail.begin(), stream.tail.end() - static_cast<std::ptrdiff_t>(keep));
            stream.fromStart = false;
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!wanted[i].empty() && endsWithStartOf(stream, wanted[i], wanted[i].size())) {
                return i;
            }
        }
    }
    return std::nullopt;
}

std::size_t bytesToCompleteReply(const ReplyStream& stream, std::span<const Bytes> wanted) {
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    const bool atLineStart = lineStartAt(stream, stream.tail.size());
    for (const Bytes& reply : wanted) {
        if (reply.empty()) {
            continue;
        }
        // A fresh start needs the whole reply, and a LF before it unless a line begins here.
        fewest = std::min(fewest, reply.size() + (atLineStart ? 0 : 1));
        for (std::size_t k = 1; k < reply.size(); ++k) {
            if (endsWithStartOf(stream, reply, k)) {
                fewest = std::min(fewest, reply.size() - k);
            }
        }
    }
    return fewest == std::numeric_limits<std::size_t>::max() ? 1 : fewest;
}

}  // namespace boardflash
