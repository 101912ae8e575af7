// What proves the user to the artifact server: request headers read from a
// file (--header-file) or the environment (BOARDFLASH_HTTP_HEADER), never
// from the command line, where other users and shell histories see them.
// Their values never appear in a message.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boardflash {

// The header lines of the file (one "Name: value" per line; blank lines and
// lines beginning with # skipped), then the one the variable holds. Throws
// FetchError (FetchFault::headers) naming the file and line, never the value.
std::vector<std::string> requestHeaders(const std::optional<std::string>& headerFile);

// The lines of a header file's text, checked; `where` names it in errors.
std::vector<std::string> parseHeaders(const std::string& text, const std::string& where);

}  // namespace boardflash
