#include "station/runner.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <new>
#include <variant>

#include "station/fingerprints.h"

namespace boardflash {

namespace {

void attempt(const PlannedBoard& board, std::size_t index, const StationContext& context, const Fingerprint& fingerprints,
             const BoardSink& sink, BoardResult& result, bool& early) {
    const int number = ++result.attempts;
    bool ended = false;  // the board's end told to every sink
    try {
        if (result.failure) {
            result.earlier.push_back(*result.failure);
        }
        Sink tell;
        if (sink) {
            tell = [&sink, index, number, &ended](const Event& event) {
                sink(index, number, event);
                ended = ended || std::holds_alternative<End>(event);
            };
        }
        Sink record = [&result](const Event& event) {
            if (const End* end = std::get_if<End>(&event)) {
                result.bytes = end->bytes;
                result.total = end->total;
                result.seconds = end->seconds;
                result.imageSha256 = end->imageSha256;
            }
        };
        const UploadRequest request{board.image, board.port, board.baud ? board.baud : context.baud, board.board,
                                    board.source, board.sha256};
        UploadContext uploadContext = context.uploadContext(index, bothSinks(std::move(record), std::move(tell)));
        if (!uploadContext.fingerprint) {
            uploadContext.fingerprint = fingerprints;
        }
        const UploadOutcome outcome = upload(request, uploadContext);
        result.success = outcome.success;
        result.failure = outcome.failure;
        result.interrupted = !outcome.success && cancelRequested(context.cancel);
        early = !outcome.reportDue;
    } catch (...) {
        // No memory left for a sink or the context, say: this board fails
        // with the cause and the others go on.
        result.success = false;
        result.interrupted = cancelRequested(context.cancel);
        early = false;
        result.failure.emplace();  // allocates nothing: words for the cause may not be had
        try {
            *result.failure = failureOf(std::current_exception());
        } catch (...) {
            try {
                result.failure->reason = "not enough memory";
            } catch (...) {
            }
        }
        if (sink && !ended) {
            End end;
            end.failure = result.failure;
            end.bytes = result.bytes;
            end.total = result.total;
            try {
                sink(index, number, end);
            } catch (...) {
                // Nothing is left to tell it with; the summary still has it.
            }
        }
    }
}

// The board's attempt that never began: no thread could run it.
void notStarted(std::size_t index, const std::string& why, const BoardSink& sink, BoardResult& result) {
    const int number = ++result.attempts;
    Failure failure;
    failure.reason = "cannot start an upload: " + why;
    result.success = false;
    result.failure = failure;
    result.bytes = 0;
    result.seconds = 0;
    if (sink) {
        End end;
        end.failure = failure;
        try {
            sink(index, number, end);
        } catch (...) {
            // As for a board whose thread ran: the summary still has it.
        }
    }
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
    case PortFault::badName:
        return false;
    default:
        return true;
    }
}

std::vector<BoardResult> runStation(const std::vector<PlannedBoard>& boards, const StationContext& context,
                                    const BoardSink& sink) {
    std::vector<BoardResult> results(boards.size());
    // Every board of an image, every round: the file is read for it once.
    const Fingerprint fingerprints = onceEach(imageFingerprint);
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
        const std::size_t workers =
            context.jobs == 0 ? round.size() : std::min(context.jobs, round.size());
        if (context.queued) {
            for (std::size_t k = workers; k < round.size(); ++k) {
                context.queued(round[k], results[round[k]].attempts + 1);
            }
        }
        // Each thread takes the next board of the round until none is left.
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t k; (k = next.fetch_add(1)) < round.size();) {
                const std::size_t i = round[k];
                bool before = false;
                attempt(boards[i], i, context, fingerprints, sink, results[i], before);
                early[i] = before ? 1 : 0;
            }
        };
        std::vector<Thread> threads;
        std::string refused;
        try {
            threads.reserve(workers);
            for (std::size_t w = 0; w < workers; ++w) {
                threads.push_back(context.startThread ? context.startThread(work) : Thread(work, uploadStackBytes));
            }
        } catch (const std::system_error& error) {
            refused = error.code().message();
        } catch (const std::bad_alloc&) {
            refused = failureOf(std::current_exception()).reason;
        }
        if (threads.empty()) {
            for (std::size_t k; (k = next.fetch_add(1)) < round.size();) {
                notStarted(round[k], refused, sink, results[round[k]]);
                early[round[k]] = 0;  // a later round may find threads free again
            }
        }
        for (Thread& thread : threads) {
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
