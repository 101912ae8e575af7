#include "fetch/credentials.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "fetch/fetch_error.h"
#include "os/file.h"

namespace boardflash {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A header's name is a token; its value has no control character, so that
// nothing can smuggle a second header or a second request.
bool wellFormed(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
        return false;
    }
    const bool nameOk = std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
    });
    const bool valueOk = std::none_of(line.begin() + static_cast<std::ptrdiff_t>(colon), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    return nameOk && valueOk;
}

}  // namespace

std::vector<std::string> parseHeaders(const std::string& text, const std::string& where) {
    std::vector<std::string> headers;
    std::size_t start = 0;
    for (int number = 1; start <= text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        line = trimmed(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (!wellFormed(line)) {
            throw FetchError(FetchFault::headers, "",
                             where + ": line " + std::to_string(number) +
                                 " is not a header (Name: value, one per line); its text is not shown");
        }
        headers.push_back(line);
    }
    return headers;
}

std::vector<std::string> requestHeaders(const std::optional<std::string>& headerFile) {
    std::vector<std::string> headers;
    if (headerFile) {
        std::string text;
        try {
            text = readRegularFile(*headerFile);
        } catch (const FileError& error) {
            throw FetchError(FetchFault::headers, "", "the header file " + *headerFile + ": " + error.what());
        }
        headers = parseHeaders(text, "the header file " + *headerFile);
    }
    if (const char* line = std::getenv("BOARDFLASH_HTTP_HEADER"); line != nullptr && *line != '\0') {
        const std::vector<std::string> more = parseHeaders(line, "BOARDFLASH_HTTP_HEADER");
        headers.insert(headers.end(), more.begin(), more.end());
    }
    return headers;
}

}  // namespace boardflash
