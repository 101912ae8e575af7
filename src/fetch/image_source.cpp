/*
 * Turns what the user names as an image or manifest into something local: a path passes through
 * (checked against a SHA-256 when one is given), while a web address is vetted, looked up in the
 * cache by digest, and otherwise streamed into a TempFile that is hashed as it is written.
 * readyImage is the entry point for images and loadManifest for manifests. Both build their
 * HttpGet through request from one FetchSettings, which carries the cancel token, the cache and
 * the news callback. A ReadyImage shares ownership of its TempFile, so a downloaded or
 * cache-linked file exists only while some owner holds it.
 */
#include "fetch/image_source.h"

#include <cstdlib>
#include <fstream>

#include "fetch/address.h"
#include "fetch/credentials.h"
#include "fetch/fetch_error.h"
#include "fetch/http.h"
#include "os/file.h"
#include "protocol/port.h"
#include "digest/sha256.h"

namespace boardflash {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t largestManifest = 1u << 20;

// Image and manifest requests take headers, CA file (empty text when none), timeouts and cancel
// token from the same settings; only the byte ceiling differs.
HttpGet request(const std::string& address, const FetchSettings& settings, std::uint64_t maxBytes) {
    return HttpGet{address,
                   settings.headers,
                   settings.caFile.value_or(""),
                   settings.connectSeconds,
                   settings.stallSeconds,
                   5,
                   maxBytes,
                   settings.cancel};
}

void tell(const FetchSettings& settings, const FetchNews& news) {
    if (settings.news) {
        settings.news(news);
    }
}

// Where the run's own copy is made: the cache folder (so that keeping it is a
// link, not a copy), else the system's folder for temporary files.
fs::path workFolder(const Cache& cache) {
    std::error_code error;
    // create_directories returns false for a folder that already exists, so is_directory is asked
    // too. An empty cache folder, or one that can neither be made nor found, falls back to the
    // temporary folder.
    if (!cache.folder.empty() && (fs::create_directories(cache.folder, error) || fs::is_directory(cache.folder, error))) {
        return cache.folder;
    }
    return fs::temp_directory_path(error);
}

void refuseAddress(const ImageWanted& wanted) {
    if (hasUserInfo(wanted.given)) {
        throw FetchError(FetchFault::credentials, wanted.given,
                         "the address carries a user name or password, which a command line or file shows to others");
    }
    if (isPlainHttp(wanted.given) && !wanted.sha256) {
        throw FetchError(FetchFault::plainWithoutDigest, wanted.given,
                         "a plain http:// address proves nothing about the bytes it sends, and no SHA-256 was given "
                         "to check them against");
    }
}

// The cached image as a file of this run, proven again; nothing when the
// cache has none or a spoiled one (then dropped).
std::optional<ReadyImage> fromCache(const ImageWanted& wanted, const FetchSettings& settings) {
    // Cache entries are found by digest, so without a sha256 the cache is never used.
    if (!wanted.sha256) {
        return std::nullopt;
    }
    const std::optional<fs::path> entry = cachedImage(settings.cache, *wanted.sha256);
    if (!entry) {
        return std::nullopt;
    }
    // A fresh random name is reserved beside the cache entry, and its empty file is closed and
    // removed so linkOrCopy finds the name free. The TempFile still owns that name and removes
    // whatever is there when the last owner lets go.
    auto held = std::make_shared<TempFile>(entry->parent_path());
    held->close();
    std::error_code error;
    fs::remove(held->path(), error);
    if (!linkOrCopy(*entry, held->path())) {
        return std::nullopt;
    }
    const std::optional<std::string> digest = fileDigest(held->path(), settings.cancel);
    // Checked before judging the digest because a cancelled fileDigest also returns nothing;
    // without this, a cancel would look like a spoiled entry and delete a good cache file.
    throwIfCancelled(settings.cancel);
    // A copy that cannot be read, hashes differently or has the wrong size costs the cache entry
    // itself. Returning nothing lets readyImage fall through to a download or to the offline
    // error.
    if (digest != wanted.sha256 || (wanted.size && fs::file_size(held->path(), error) != *wanted.size)) {
        fs::remove(*entry, error);
        return std::nullopt;
    }
    const std::uint64_t bytes = fs::file_size(held->path(), error);
    tell(settings, FetchNews{wanted.given, bytes, bytes, true, true});
    return ReadyImage{pathText(held->path()), wanted.given, digest, held};
}

ReadyImage fetched(const ImageWanted& wanted, const FetchSettings& settings) {
    auto held = std::make_shared<TempFile>(workFolder(settings.cache));
    Sha256 state;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
    // Each piece is written and hashed in the same pass, so the digest is ready when the transfer
    // ends without reading the file again. bytes counts what actually arrived, whatever length the
    // server announced.
    const BodyPiece piece = [&](const std::uint8_t* data, std::size_t size) {
        held->write(data, size);
        sha256Update(state, std::span<const std::uint8_t>(data, size));
        bytes += size;
    };
    const BodyProgress progress = [&](std::uint64_t got, std::optional<std::uint64_t> length) {
        total = length;
        tell(settings, FetchNews{wanted.given, got, length, false, false});
    };
    try {
        httpGet(request(wanted.given, settings, largestImage), piece, progress);
    } catch (FetchError& error) {
        // Errors from the transfer are relabelled with the address as the user gave it and
        // rethrown.
        error.source = wanted.given;
        throw;
    }
    held->close();
    const std::string digest = digestText(sha256Final(state));
    // The digest is checked before the size, so a wrong image of the wrong size is reported as a
    // DigestMismatch.
    if (wanted.sha256 && digest != *wanted.sha256) {
        throw DigestMismatch(wanted.given, *wanted.sha256, digest);
    }
    if (wanted.size && bytes != *wanted.size) {
        throw FetchError(FetchFault::sizeMismatch, wanted.given,
                         "the image has " + std::to_string(bytes) + " bytes, not " + std::to_string(*wanted.size) +
                             " as the manifest says");
    }
    tell(settings, FetchNews{wanted.given, bytes, bytes, true, false});
    // The image is kept under its computed digest even when none was asked for, and the returned
    // sha256 is that computed value.
    keepImage(settings.cache, digest, held->path());
    return ReadyImage{pathText(held->path()), wanted.given, digest, held};
}

}  // namespace

std::optional<std::string> fileDigest(const fs::path& path, const Cancel& cancel) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Sha256 state;
    std::vector<char> chunk(1 << 20);
    while (in) {
        if (cancelRequested(cancel)) {
            return std::nullopt;
        }
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and fails the stream, but gcount still gives the
        // bytes it read, so they are hashed before the loop stops. An empty file hashes no bytes
        // at all.
        const auto got = static_cast<std::size_t>(in.gcount());
        sha256Update(state, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), got));
    }
    // Reaching the end sets eof and fail but not bad, so only a real read error yields nothing.
    if (in.bad()) {
        return std::nullopt;
    }
    return digestText(sha256Final(state));
}

ReadyImage readyImage(const ImageWanted& wanted, const FetchSettings& settings) {
    if (!isWebAddress(wanted.given)) {
        if (wanted.sha256) {
            const std::optional<std::string> digest = fileDigest(textPath(wanted.given), settings.cancel);
            throwIfCancelled(settings.cancel);
            if (digest && *digest != *wanted.sha256) {
                throw DigestMismatch(wanted.given, *wanted.sha256, *digest);
            }
        }
        return ReadyImage{wanted.given, std::nullopt, wanted.sha256, nullptr};
    }
    refuseAddress(wanted);
    if (std::optional<ReadyImage> cached = fromCache(wanted, settings)) {
        return *cached;
    }
    if (settings.offline) {
        throw FetchError(FetchFault::offline, wanted.given,
                         wanted.sha256 ? "--offline, and the cache has no image with SHA-256 " + *wanted.sha256
                                       : "--offline, and without a SHA-256 the cache cannot tell which image it is");
    }
    return fetched(wanted, settings);
}

Manifest loadManifest(const std::string& where, const FetchSettings& settings) {
    if (!isWebAddress(where)) {
        try {
            return parseManifest(readRegularFile(where), where);
        } catch (const FileError& error) {
            throw ManifestError(where, error.what());
        }
    }
    if (hasUserInfo(where)) {
        throw FetchError(FetchFault::credentials, where,
                         "the address carries a user name or password, which a command line shows to others");
    }
    if (isPlainHttp(where)) {
        throw ManifestError(where, "a manifest over plain http:// could be changed on the way, digests and all: "
                                   "give its https:// address or a file");
    }
    // Manifests are never cached, so offline rules out every web manifest.
    if (settings.offline) {
        throw FetchError(FetchFault::offline, where, "--offline, and the manifest is at a web address");
    }
    std::string text;
    try {
        httpGet(request(where, settings, largestManifest),
                [&text](const std::uint8_t* data, std::size_t size) { text.append(data, data + size); }, {});
    } catch (FetchError& error) {
        error.source = where;
        throw;
    }
    return parseManifest(text, where);
}

FetchSettings fetchSettings(std::optional<std::string> caFile, std::optional<std::string> headerFile, bool offline,
                            const Cancel& cancel) {
    FetchSettings settings;
    settings.caFile = std::move(caFile);
    settings.headers = requestHeaders(headerFile);
    settings.offline = offline;
    settings.cancel = cancel;
    settings.cache = userCache();
    // Only a value strtod reads in full and that is above zero replaces the stall timeout. "2.5"
    // gives 2.5 seconds, while "5s", "0" or "-1" leave the default.
    if (const char* stall = std::getenv("BOARDFLASH_FETCH_STALL_SECONDS"); stall != nullptr && *stall != '\0') {
        char* end = nullptr;
        const double seconds = std::strtod(stall, &end);
        if (end != nullptr && *end == '\0' && seconds > 0) {
            settings.stallSeconds = seconds;
        }
    }
    return settings;
}

}  // namespace boardflash
