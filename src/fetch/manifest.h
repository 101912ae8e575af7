// The manifest: which image each board takes, as a JSON file or a web
// address gives it (doc/manifest.schema.json):
//   {"boards": {"Board1": {"url": "fw/board1-2.1.bin", "sha256": "...", "size": 65536, "version": "2.1"}}}
// A relative url is read against the manifest's own address (or, for a
// manifest file, its folder). Parsing is a pure function over the text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace boardflash {

struct ManifestEntry {
    std::string image;   // a whole web address, or a path
    std::string sha256;  // 64 lower-case hex digits
    std::optional<std::uint64_t> size;
    std::optional<std::string> version;
};

struct Manifest {
    std::string where;  // the file or address as given
    std::map<std::string, ManifestEntry> boards;
};

// Throws ManifestError saying what is wrong (not JSON, no boards, an entry
// without url or with a malformed sha256, ...).
Manifest parseManifest(const std::string& text, const std::string& where);

// The board's entry; a board the manifest does not name is a ManifestError
// that lists the boards it does.
const ManifestEntry& manifestEntry(const Manifest& manifest, const std::string& board);

// 64 hex digits in any case, as lower case; nothing for anything else.
std::optional<std::string> digestHex(const std::string& text);

}  // namespace boardflash
