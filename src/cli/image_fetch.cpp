/*
 * Gets a run's image ready before any port opens. One path builds the fetch settings with a
 * progress callback. Another resolves one board's image from --url or the manifest. A third
 * resolves every planned board's image, fetching each distinct address and digest only once. The
 * callback keeps per-source timing in a map that its copies share behind a mutex, so news from
 * several concurrent fetches is throttled and written one line at a time.
 */
#include "cli/image_fetch.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "fetch/address.h"
#include "fetch/fetch_error.h"
#include "report/diagnostics.h"

namespace boardflash {

namespace {

// No progress line is printed before a download has lasted 1 s, and after that at most one line
// every 2 s.
constexpr double progressGap = 2.0;  // seconds between two lines on standard error
constexpr double eventGap = 0.25;    // between two fetch objects in --json

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// How one download has been told so far.
struct Told {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double lastLine = 0;
    // Starts one gap in the past, so the very first news at now = 0 passes now - lastEvent >= 0.25
    // and is sent at once.
    double lastEvent = -eventGap;
    bool lines = false;
};

std::string progressLine(const FetchNews& news) {
    std::string line = linePrefix + "fetching " + news.source + ": " + megabytes(news.bytes);
    // The percentage needs a known, nonzero total, which also prevents division by zero. For
    // example, 3,000,000 bytes of 12,000,000 gives "3.0 MB of 12.0 MB (25%)", using integer
    // division.
    if (news.total && *news.total > 0) {
        line += " of " + megabytes(*news.total) + " (" + std::to_string(news.bytes * 100 / *news.total) + "%)";
    }
    return line + "\n";
}

}  // namespace

bool imageNeedsSource(const ImageOptions& options, const Text& url) {
    return options.sha256 || options.manifest || (url && isWebAddress(*url));
}

FetchSettings runFetchSettings(const ImageOptions& options, const JsonStream* json, std::ostream& err) {
    FetchSettings settings = fetchSettings(options.caFile, options.headerFile, options.offline, interruptCancel());
    // The map and mutex live on the heap behind shared pointers so every copy of the callback
    // updates the same state. err is captured by reference, so it must outlive the settings.
    auto told = std::make_shared<std::map<std::string, Told>>();
    auto mutex = std::make_shared<std::mutex>();
    settings.news = [json, &err, told, mutex](const FetchNews& news) {
        const std::lock_guard<std::mutex> lock(*mutex);
        Told& one = (*told)[news.source];
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - one.started).count();
        if (json != nullptr && (news.last || now - one.lastEvent >= eventGap)) {
            one.lastEvent = now;
            // The final event reports total = bytes, so a download whose size was unknown still
            // ends with a total.
            json->write("fetch", fetchFields(news.source, news.bytes, news.last ? news.bytes : news.total, news.cached));
        }
        // Only a download that lasts is told, and only a download: a cached image needs no words.
        if (news.cached) {
            return;
        }
        if (!news.last && now >= 1.0 && now - one.lastLine >= progressGap) {
            one.lastLine = now;
            one.lines = true;
            err << progressLine(news);
            err.flush();
        } else if (news.last && one.lines) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f s", now);
            err << linePrefix << "fetched " << news.source << ": " << megabytes(news.bytes) << " in " << seconds
                << ", SHA-256 checked\n";
            err.flush();
        }
    };
    return settings;
}

ReadyImage boardImage(const ImageOptions& options, const Text& url, const Text& board,
                      const FetchSettings& settings) {
    ImageWanted wanted;
    // --url takes precedence over the manifest; the manifest is read only when there is no --url
    // and a --board is given.
    if (url) {
        wanted.given = *url;
        wanted.sha256 = options.sha256;
    } else if (options.manifest && board) {
        const ManifestEntry entry = manifestEntry(loadManifest(*options.manifest, settings), *board);
        wanted = ImageWanted{entry.image, entry.sha256, entry.size};
    } else {
        return ReadyImage{};
    }
    // A --sha256 that disagrees with the digest of the resolved image stops the run before
    // anything is fetched.
    if (options.sha256 && wanted.sha256 && *options.sha256 != *wanted.sha256) {
        throw DigestMismatch(wanted.given, *options.sha256, *wanted.sha256);
    }
    return readyImage(wanted, settings);
}

std::vector<std::shared_ptr<TempFile>> readyBoardImages(std::vector<PlannedBoard>& boards,
                                                        const ImageOptions& options, const FetchSettings& settings) {
    std::optional<Manifest> manifest;
    std::vector<ImageWanted> wanted(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        PlannedBoard& board = boards[i];
        if (!board.image.empty()) {
            wanted[i] = ImageWanted{board.image, board.sha256, std::nullopt};
            continue;
        }
        if (!options.manifest) {
            throw PlanError(board.line, "no image: give an image column or --manifest");
        }
        if (!manifest) {
            // The manifest is loaded at most once, and only if some board has no image column.
            manifest = loadManifest(*options.manifest, settings);
        }
        const ManifestEntry& entry = manifestEntry(*manifest, board.board);
        wanted[i] = ImageWanted{entry.image, entry.sha256, entry.size};
        if (board.sha256 && *board.sha256 != entry.sha256) {
            throw DigestMismatch(entry.image, *board.sha256, entry.sha256);
        }
    }
    // One fetch per address and digest, however many boards take it.
    std::map<std::pair<std::string, std::string>, ReadyImage> ready;
    std::vector<std::shared_ptr<TempFile>> held;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        // The key pairs the address with its digest, so the same address planned with two
        // different digests is fetched twice.
        const std::pair<std::string, std::string> key{wanted[i].given, wanted[i].sha256.value_or("")};
        auto found = ready.find(key);
        if (found == ready.end()) {
            found = ready.emplace(key, readyImage(wanted[i], settings)).first;
            if (found->second.held) {
                // Each distinct image's holder is kept once; the caller must keep this vector
                // alive until the boards are done, or the files may go away.
                held.push_back(found->second.held);
            }
        }
        // The boards are rewritten in place to point at the ready file, its source and its proven
        // digest.
        boards[i].image = found->second.path;
        boards[i].source = found->second.source;
        boards[i].sha256 = found->second.sha256;
    }
    return held;
}

}  // namespace boardflash
