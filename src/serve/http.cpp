/*
 * Reads an HTTP/1.x request head from raw bytes and builds the text of responses. readRequestHead
 * finds where the head ends, enforces requestHeadLimit and hands the head to parseHead. parseHead
 * checks the request line, keeps the method and the path, and reads the Host header only.
 * httpResponse builds a whole response that closes the connection; eventStreamHead and
 * eventMessage build a Server-Sent Events stream that stays open.
 */
#include "serve/http.h"

#include <algorithm>
#include <cctype>

namespace boardflash {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char so that bytes above 127 are never passed to tolower as
    // negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool isToken(std::string_view text) {
    // Only upper-case ASCII letters count, so "get" or a method with a hyphen makes the head
    // malformed.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isupper(c) != 0; });
}

// "host:port", "[v6]:port" or "host": the host alone.
std::string hostOf(std::string_view value) {
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        // "[::1]:8080" gives "::1"; an opening bracket without a closing one gives an empty host.
        return close == std::string_view::npos ? std::string() : lower(value.substr(1, close - 1));
    }
    // "Example.COM:80" gives "example.com"; without a colon the whole value is the host.
    return lower(value.substr(0, value.find(':')));
}

// The head's lines, without their CRLF (a bare LF is taken too).
HeadRead parseHead(std::string_view head) {
    HeadRead read;
    bool first = true;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // With no newline left, the rest is the last line and the view empties, which ends the
        // loop.
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            const std::size_t last = line.rfind(' ');
            // The request line needs two distinct spaces: "GET /" has one, so first and last
            // coincide.
            if (space == std::string_view::npos || last == space) {
                return {HeadState::malformed, {}};
            }
            const std::string_view method = line.substr(0, space);
            const std::string_view target = line.substr(space + 1, last - space - 1);
            const std::string_view version = line.substr(last + 1);
            if (!isToken(method) || target.empty() || target.front() != '/' || version.rfind("HTTP/1.", 0) != 0 ||
                target.find(' ') != std::string_view::npos) {
                return {HeadState::malformed, {}};
            }
            read.request.method = std::string(method);
            // The query and fragment are cut: "/events?x=1#y" gives "/events".
            read.request.path = std::string(target.substr(0, target.find_first_of("?#")));
            continue;
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return {HeadState::malformed, {}};
        }
        // Header names match in any case; a second Host line overwrites the first.
        if (lower(line.substr(0, colon)) == "host") {
            read.request.host = hostOf(trimmed(line.substr(colon + 1)));
        }
    }
    // first is still true only when no line at all was read.
    read.state = first ? HeadState::malformed : HeadState::complete;
    return read;
}

}  // namespace

HeadRead readRequestHead(std::string_view bytes) {
    std::size_t end = bytes.find("\r\n\r\n");
    std::size_t ending = 4;
    // npos is the largest size_t, so a bare LF pair wins whenever it comes first or when no CRLF
    // pair exists; "GET / HTTP/1.1\n\n" gives end 14 and ending 2.
    if (const std::size_t bare = bytes.find("\n\n"); bare < end) {
        end = bare;
        ending = 2;
    }
    if (end == std::string_view::npos) {
        // No terminator yet: keep waiting unless the bytes already exceed the limit.
        return {bytes.size() > requestHeadLimit ? HeadState::tooLarge : HeadState::incomplete, {}};
    }
    if (end + ending > requestHeadLimit) {
        return {HeadState::tooLarge, {}};
    }
    // The head is passed with its terminator, so parseHead meets the empty line and stops there.
    return parseHead(bytes.substr(0, end + ending));
}

std::string statusLine(int status) {
    switch (status) {
        case 200:
            return "200 OK";
        case 400:
            return "400 Bad Request";
        case 403:
            return "403 Forbidden";
        case 404:
            return "404 Not Found";
        case 405:
            return "405 Method Not Allowed";
        case 431:
            return "431 Request Header Fields Too Large";
        case 503:
            return "503 Service Unavailable";
        default:
            // Any other code, such as 500, reads "500 Error".
            return std::to_string(status) + " Error";
    }
}

std::string httpResponse(int status, std::string_view type, std::string_view body, bool head,
                         std::string_view extra) {
    std::string out = "HTTP/1.1 " + statusLine(status) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    // The length is the body's even when head leaves the body out, as a HEAD answer needs.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    // extra goes before the blank line that ends the head, hence each of its lines must end in
    // CRLF.
    out += extra;
    out += "\r\n";
    if (!head) {
        out += body;
    }
    return out;
}

std::string eventStreamHead() {
    // No Content-Length is sent, so the browser reads the body as messages for as long as the
    // connection lives.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
}

std::string eventMessage(std::string_view line) {
    // A data field followed by the blank line that ends one message.
    return "data: " + std::string(line) + "\n\n";
}

}  // namespace boardflash
