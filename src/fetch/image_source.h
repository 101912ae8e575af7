// Where an image comes from before any port opens: a path as it stands, or a
// web address fetched once into a file of this run, hashed as it streams and
// proven against the SHA-256 asked for; an image whose digest is known and
// cached is taken from the cache (hashed again) without the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch/cache.h"
#include "fetch/manifest.h"
#include "fetch/temp_file.h"
#include "os/cancel.h"

namespace boardflash {

// The most an image may have: what the size frame's 32 bits take.
inline constexpr std::uint64_t largestImage = 0xFFFFFFFFull;
inline constexpr double connectSeconds = 20;
inline constexpr double stallSeconds = 30;

struct ImageWanted {
    std::string given;                  // a path, or an http:// or https:// address
    std::optional<std::string> sha256;  // 64 lower-case hex digits the image must have
    std::optional<std::uint64_t> size;  // the size it must have (a manifest's)
};

// How a fetch goes: `bytes` so far and the length where the server told it;
// `last` once it is whole (bytes then the full size), `cached` when the cache had it.
struct FetchNews {
    std::string source;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    bool last = false;
    bool cached = false;
};

struct FetchSettings {
    std::optional<std::string> caFile;  // --cacert
    std::vector<std::string> headers;   // from --header-file and the environment
    bool offline = false;               // --offline: the cache or nothing
    double connectSeconds = boardflash::connectSeconds;
    double stallSeconds = boardflash::stallSeconds;
    Cancel cancel;
    Cache cache;
    std::function<void(const FetchNews&)> news;
};

// The image as the upload reads it.
struct ReadyImage {
    std::string path;                   // the file the upload reads
    std::optional<std::string> source;  // the web address as given; nothing for a path
    std::optional<std::string> sha256;  // the digest it was proven to have
    std::shared_ptr<TempFile> held;     // the run's own copy, removed when the last owner goes
};

// The settings of this run: the user's cache, and the stall timeout that
// BOARDFLASH_FETCH_STALL_SECONDS shortens (for tests that serve a stalled body).
FetchSettings fetchSettings(std::optional<std::string> caFile, std::optional<std::string> headerFile, bool offline,
                            const Cancel& cancel);

// A path is taken as it stands (checked against sha256 when asked; a file
// that cannot be read is left for the upload to fail on, as ever). A web
// address is refused when it is plain http:// without a digest or carries
// credentials, else taken from the cache or fetched. Throws FetchError,
// DigestMismatch or Interrupted.
ReadyImage readyImage(const ImageWanted& wanted, const FetchSettings& settings);

// The manifest in a file, or at an https:// address (at most 1 MiB). A plain
// http:// manifest proves nothing and is refused. Throws ManifestError,
// FetchError or Interrupted.
Manifest loadManifest(const std::string& where, const FetchSettings& settings);

// The SHA-256 of the file's bytes in lower-case hex; nothing when it cannot be read.
std::optional<std::string> fileDigest(const std::filesystem::path& path, const Cancel& cancel);

}  // namespace boardflash
