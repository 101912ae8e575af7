/*
 * Parses a manifest's JSON into a map from board name to entry, rejecting the whole document at
 * the first malformed entry rather than skipping it. Each url is resolved against where the
 * manifest came from, and each sha256 is put in lower case so it compares exactly with computed
 * digests. manifestEntry then looks one board up, naming the known boards when it fails.
 */
#include "fetch/manifest.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fetch/address.h"
#include "fetch/fetch_error.h"
#include "fetch/temp_file.h"

namespace boardflash {

namespace {

using Json = nlohmann::json;

// In a web manifest the url is resolved against the manifest's address. In a file manifest a web
// address or absolute path stays as given, and a relative path joins the manifest's folder:
// "boards/m.json" with "fw/a.bin" gives "boards/fw/a.bin", while "m.json" gives "fw/a.bin", since
// its folder is empty.
std::string located(const std::string& where, const std::string& image) {
    if (isWebAddress(where)) {
        return resolveAddress(where, image);
    }
    if (isWebAddress(image)) {
        return image;
    }
    const std::filesystem::path path = textPath(image);
    if (path.is_absolute()) {
        return image;
    }
    return pathText(textPath(where).parent_path() / path);
}

}  // namespace

std::optional<std::string> digestHex(const std::string& text) {
    // Length is checked first, so 63 or 65 digits fail before any character is looked at.
    // Upper-case hex is accepted and lowered, so "AB…" and "ab…" give the same digest.
    if (text.size() != 64 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lower;
}

Manifest parseManifest(const std::string& text, const std::string& where) {
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw ManifestError(where, std::string("not JSON: ") + error.what());
    }
    if (!document.is_object() || !document.contains("boards") || !document["boards"].is_object()) {
        throw ManifestError(where, "no \"boards\" object (the manifest maps board names to their images under \"boards\")");
    }
    Manifest manifest{where, {}};
    for (const auto& [board, item] : document["boards"].items()) {
        const std::string named = "the board \"" + board + "\"";
        if (!item.is_object()) {
            throw ManifestError(where, named + " is not an object with url and sha256");
        }
        if (!item.contains("url") || !item["url"].is_string() || item["url"].get<std::string>().empty()) {
            throw ManifestError(where, named + " has no url");
        }
        // A sha256 that is missing, not a string, or not exactly 64 hex digits all end in the same
        // error.
        const std::optional<std::string> sha256 =
            item.contains("sha256") && item["sha256"].is_string() ? digestHex(item["sha256"].get<std::string>())
                                                                  : std::nullopt;
        if (!sha256) {
            throw ManifestError(where, named + " has no sha256 of 64 hex digits");
        }
        ManifestEntry entry{located(where, item["url"].get<std::string>()), *sha256, std::nullopt, std::nullopt};
        if (item.contains("size")) {
            // nlohmann::json stores a non-negative integer as unsigned, so 65536 passes while -1
            // or 1.5 are refused.
            if (!item["size"].is_number_unsigned()) {
                throw ManifestError(where, named + " has a size that is not a whole number of bytes");
            }
            entry.size = item["size"].get<std::uint64_t>();
        }
        if (item.contains("version")) {
            if (!item["version"].is_string()) {
                throw ManifestError(where, named + " has a version that is not text");
            }
            entry.version = item["version"].get<std::string>();
        }
        manifest.boards.emplace(board, std::move(entry));
    }
    return manifest;
}

const ManifestEntry& manifestEntry(const Manifest& manifest, const std::string& board) {
    const auto found = manifest.boards.find(board);
    if (found != manifest.boards.end()) {
        return found->second;
    }
    // Names follow the map's sorted order, joined by ", ". An empty "boards" object parses fine,
    // hence the "no board" case.
    std::string names;
    for (const auto& [name, entry] : manifest.boards) {
        names += (names.empty() ? "" : ", ") + name;
    }
    throw ManifestError(manifest.where, "no image for the board \"" + board + "\"; the manifest names " +
                                            (names.empty() ? "no board" : names));
}

}  // namespace boardflash
