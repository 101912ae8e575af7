// A run of many boards shown on the live page: the server, and the view that
// hands it every board's events as the objects of the --json stream (the
// same objects, coalesced alike, stamped with the same clock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "report/board_status.h"
#include "report/json_events.h"
#include "serve/server.h"

namespace boardflash {

class LivePage {
public:
    // Listens at once: throws ListenError when the address cannot be served.
    LivePage(const ServeAddress& address, LiveFacts facts);

    // The board events the page takes, beside those of `other`.
    BoardSink sink(BoardSink other) const;

    // The run's last object: the summary of its results.
    void finish(const std::vector<BoardResult>& results) const;

    // Where a browser finds the page: "http://127.0.0.1:8080/".
    std::string url() const;

private:
    std::string host_;
    std::unique_ptr<LiveServer> server_;
    std::unique_ptr<JsonStream> stream_;
    View view_;
};

}  // namespace boardflash
