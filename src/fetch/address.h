// Images named by a web address (http:// or https://) rather than a path:
// how to tell them apart, and how a relative address in a manifest becomes
// a whole one.
#pragma once

#include <string>

namespace boardflash {

// Whether the text begins with http:// or https:// (the scheme in any case).
bool isWebAddress(const std::string& text);
// Whether it begins with http:// (in any case): nothing protects its bytes on the way.
bool isPlainHttp(const std::string& text);
// Whether the address carries a user name or password before its host
// (https://user:secret@host/...): credentials have no place on a command line.
bool hasUserInfo(const std::string& address);

// `reference` read against `base` as a browser reads a link: a whole address
// stays as it is, "//host/x" takes base's scheme, "/x" base's scheme and host,
// and anything else replaces the last part of base's path ("../" and "./"
// steps taken).
std::string resolveAddress(const std::string& base, const std::string& reference);

}  // namespace boardflash
