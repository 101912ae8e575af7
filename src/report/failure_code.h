// A failure's code in the --json stream: one word from a fixed list, so that
// programs act on what went wrong without reading the message. A new code
// changes the stream's schema (doc/events.schema.json).
#pragma once

#include <array>
#include <string_view>

#include "transfer/failure.h"

namespace boardflash {

// Every code a failed run can end with; "usage" is the command line's own,
// "history_error" the record's (--history: a store that cannot be used),
// "serve_error" the live page's (--serve: an address that cannot be served),
// "before_failed" the station's (--watch: the command before an upload failed).
inline constexpr std::array<std::string_view, 26> failureCodes{
    "usage",          "no_image",       "image_not_found", "image_unreadable", "no_board_name", "no_port",
    "port_not_found", "port_busy",      "permission_denied", "bad_speed",      "port_error",    "connect_failed",
    "wrong_board",    "identify_refused", "no_reply",     "bad_reply",       "refused",       "vanished",
    "interrupted",    "image_changed",  "history_error", "serve_error",   "fetch_failed",  "image_digest_mismatch",
    "manifest_error", "before_failed",
};

// The most specific code for the failure, from its data alone.
std::string_view failureCode(const Failure& failure);

}  // namespace boardflash
