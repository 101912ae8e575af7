#include "station/runner.h"

#include <thread>

namespace boardflash {

namespace {

void attempt(const PlannedBoard& board, std::size_t index, const StationContext& context, const BoardSink& sink,
             BoardResult& result, bool& early) {
    const int number = ++result.attempts;
    Sink tell;
    if (sink) {
        tell = [&sink, index, number](const Event& event) { sink(index, number, event); };
    }
    Sink record = [&result](const Event& event) {
        if (const End* end = std::get_if<End>(&event)) {
            result.bytes = end->bytes;
            result.total = end->total;
            result.seconds = end->seconds;
            result.imageSha256 = end->imageSha256;
        }
    };
    const UploadRequest request{board.image, board.port, board.baud ? board.baud : context.baud, board.board};
    const UploadOutcome outcome =
        upload(request, context.uploadContext(index, bothSinks(std::move(record), std::move(tell))));
    result.success = outcome.success;
    result.failure = outcome.failure;
    result.interrupted = !outcome.success && cancelRequested(context.cancel);
    early = !outcome.reportDue;
}

}  // namespace

bool worthRetrying(const BoardResult& result) {
    if (result.success || result.interrupted || !result.failure) {
        return false;
    }
    switch (result.failure->fault) {
    case PortFault::notGiven:
    case PortFault::notFound:
    case PortFault::badSpeed:
    case PortFault::ambiguous:
        return false;
    default:
        return true;
    }
}

std::vector<BoardResult> runStation(const std::vector<PlannedBoard>& boards, const StationContext& context,
                                    const BoardSink& sink) {
    std::vector<BoardResult> results(boards.size());
    // Whether the last attempt failed before its port opened; a vector<bool>
    // would share bytes between threads.
    std::vector<char> early(boards.size(), 0);
    std::vector<std::size_t> round(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        round[i] = i;
    }
    for (int pass = 0; pass <= context.retries && !round.empty(); ++pass) {
        if (pass > 0 && cancelRequested(context.cancel)) {
            break;
        }
        std::vector<std::thread> threads;
        threads.reserve(round.size());
        for (const std::size_t i : round) {
            threads.emplace_back([&, i] {
                bool before = false;
                attempt(boards[i], i, context, sink, results[i], before);
                early[i] = before ? 1 : 0;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::vector<std::size_t> again;
        for (const std::size_t i : round) {
            if (early[i] == 0 && worthRetrying(results[i])) {
                again.push_back(i);
            }
        }
        round = std::move(again);
    }
    return results;
}

}  // namespace boardflash
