// The image of a run before any port opens: the options that fetch and prove
// it (--sha256, --manifest, --offline, --cacert, --header-file), the news of
// a download on standard error and in the --json stream, and the images of
// one board or many made ready, each address fetched once.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fetch/image_source.h"
#include "report/json_events.h"
#include "station/plan.h"
#include "transfer/download.h"

namespace boardflash {

struct ImageOptions {
    Text sha256;    // --sha256, 64 hex digits (the parser checked them)
    Text manifest;  // --manifest FILE|URL
    bool offline = false;
    Text caFile;      // --cacert FILE
    Text headerFile;  // --header-file FILE
};

// Whether the run needs any of this: a web address, a digest or a manifest.
// Without, the image is a path taken as it stands and nothing here runs.
bool imageNeedsSource(const ImageOptions& options, const Text& url);

// The settings of the run, the news going to `err` (a line at most every
// two seconds while a download lasts) and to the stream when there is one.
FetchSettings runFetchSettings(const ImageOptions& options, const JsonStream* json, std::ostream& err);

// The image of one board: --url, or the manifest's entry for --board; a board
// without either is left for the upload to refuse as ever.
ReadyImage boardImage(const ImageOptions& options, const Text& url, const Text& board,
                      const FetchSettings& settings);

// Every board's image made ready, each distinct address fetched once: the
// boards then name the files to read, their source and digest. Returns what
// holds the files, to keep until the boards are done.
std::vector<std::shared_ptr<TempFile>> readyBoardImages(std::vector<PlannedBoard>& boards,
                                                        const ImageOptions& options, const FetchSettings& settings);

}  // namespace boardflash
