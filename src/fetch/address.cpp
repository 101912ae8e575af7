#include "fetch/address.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace boardflash {

namespace {

bool beginsWith(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Where the host part ends: at the first "/", "?" or "#" after "://".
std::size_t authorityEnd(const std::string& address) {
    const std::size_t start = address.find("://");
    if (start == std::string::npos) {
        return 0;
    }
    const std::size_t end = address.find_first_of("/?#", start + 3);
    return end == std::string::npos ? address.size() : end;
}

// "a/b/../c/./d" as "a/c/d"; the path begins with "/".
std::string withoutDotSteps(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        const bool last = slash == path.size();
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            if (last) {
                parts.emplace_back();
            }
        } else if (part == ".") {
            if (last) {
                parts.emplace_back();
            }
        } else {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string joined;
    for (const std::string& part : parts) {
        joined += "/" + part;
    }
    return joined.empty() ? "/" : joined;
}

}  // namespace

bool isWebAddress(const std::string& text) {
    return beginsWith(text, "http://") || beginsWith(text, "https://");
}

bool isPlainHttp(const std::string& text) {
    return beginsWith(text, "http://");
}

bool hasUserInfo(const std::string& address) {
    const std::size_t start = address.find("://");
    if (start == std::string::npos) {
        return false;
    }
    const std::size_t at = address.find('@', start + 3);
    return at != std::string::npos && at < authorityEnd(address);
}

std::string resolveAddress(const std::string& base, const std::string& reference) {
    if (isWebAddress(reference) || reference.find("://") != std::string::npos) {
        return reference;
    }
    const std::size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos) {
        return reference;
    }
    if (reference.starts_with("//")) {
        return base.substr(0, schemeEnd + 1) + reference;
    }
    const std::size_t hostEnd = authorityEnd(base);
    const std::string origin = base.substr(0, hostEnd);
    // Split the reference's own query or fragment off: they take no part in the path.
    const std::size_t tailAt = std::min(reference.find_first_of("?#"), reference.size());
    const std::string refPath = reference.substr(0, tailAt);
    const std::string tail = reference.substr(tailAt);
    if (refPath.starts_with("/")) {
        return origin + withoutDotSteps(refPath) + tail;
    }
    std::string basePath = base.substr(hostEnd);
    basePath = basePath.substr(0, std::min(basePath.find_first_of("?#"), basePath.size()));
    if (refPath.empty()) {
        return origin + (basePath.empty() ? "/" : basePath) + tail;
    }
    const std::size_t lastSlash = basePath.rfind('/');
    const std::string folder = lastSlash == std::string::npos ? "/" : basePath.substr(0, lastSlash + 1);
    return origin + withoutDotSteps(folder + refPath) + tail;
}

}  // namespace boardflash
