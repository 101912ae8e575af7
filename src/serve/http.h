// The little of HTTP/1.1 the live page needs: a request's head read from the
// bytes a browser sent, and whole responses. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace boardflash {

// Longer heads are refused (431): a browser's are far shorter.
inline constexpr std::size_t requestHeadLimit = 8192;

struct HttpRequest {
    std::string method;
    std::string path;  // the target without its query
    std::string host;  // the Host header's host, without the port; lower case
};

enum class HeadState { incomplete, complete, malformed, tooLarge };

struct HeadRead {
    HeadState state = HeadState::incomplete;
    HttpRequest request;  // when complete
};

// Reads the head at the start of `bytes` (up to the blank line).
HeadRead readRequestHead(std::string_view bytes);

// "200 OK", "404 Not Found", ...
std::string statusLine(int status);

// A whole response that closes the connection; with `head`, the body is left
// out (its length stays). `extra` holds further header lines, each ending in CRLF.
std::string httpResponse(int status, std::string_view type, std::string_view body, bool head,
                         std::string_view extra = {});

// The head of an event stream's response, kept open.
std::string eventStreamHead();

// One Server-Sent Events message carrying a line of text.
std::string eventMessage(std::string_view line);

}  // namespace boardflash
