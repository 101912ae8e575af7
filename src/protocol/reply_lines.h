// Finding the board's replies in the bytes that came since a frame went out,
// as pure functions over bytes: a reply counts only as a line of its own,
// wherever the reads happened to cut the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "protocol/port.h"

namespace boardflash {

// What a wait has seen of the stream: only the tail that can still take part
// in a match, so memory stays bounded however much noise comes.
struct ReplyStream {
    Bytes tail;               // the newest bytes, at most the longest reply plus one
    bool fromStart = true;    // tail holds the stream from its first byte
};

// Takes in the bytes as they came and returns the index in `wanted` of the
// reply they complete, if any. A reply counts where it starts the stream or
// follows a LF; bytes after a completed reply are not looked at.
std::optional<std::size_t> takeReplyBytes(ReplyStream& stream, std::span<const std::uint8_t> got,
                                          std::span<const Bytes> wanted);

// The fewest bytes that could complete one of the replies from where the
// stream stands: a read for that many never waits past a reply that came.
std::size_t bytesToCompleteReply(const ReplyStream& stream, std::span<const Bytes> wanted);

}  // namespace boardflash
