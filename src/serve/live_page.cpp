/*
 * Connects a LiveServer to the --json view: the server's line stream feeds a JsonStream, which
 * feeds the view whose sink the run uses. sink forwards each event to another sink and then to the
 * view, finish writes the summary object, and url names the page.
 */
#include "serve/live_page.h"

#include "report/json_view.h"

namespace boardflash {

LivePage::LivePage(const ServeAddress& address, LiveFacts facts) : host_(address.host) {
    // The boards and the clock are copied out before facts is moved into the server.
    const std::vector<PlannedBoard> boards = facts.boards;
    std::function<double()> elapsed = facts.elapsed;
    server_ = std::make_unique<LiveServer>(address, std::move(facts));
    stream_ = std::make_unique<JsonStream>(server_->lines(), std::move(elapsed));
    view_ = jsonView(*stream_, boards);
}

BoardSink LivePage::sink(BoardSink other) const {
    return [other = std::move(other), mine = view_.sink](std::size_t board, int attempt, const Event& event) {
        if (other) {
            other(board, attempt, event);
        }
        mine(board, attempt, event);
    };
}

void LivePage::finish(const std::vector<BoardResult>& results) const {
    stream_->write("summary", summaryFields(results));
}

std::string LivePage::url() const {
    // Wildcard listen addresses are no host a browser can ask for, so the URL names the loopback
    // instead.
    return "http://" + authority(host_ == "0.0.0.0" || host_ == "::" ? "127.0.0.1" : host_, server_->port()) + "/";
}

}  // namespace boardflash
