/*
 * Ties one run's upload attempts to a record store. The constructor opens this run's journal in
 * the store's spool folder and queues rows that earlier runs left unwritten. Each attempt sink
 * builds one row from its events, notes it in the journal when it starts and hands it to the
 * writer when it is whole, and finish waits for the writer. historyBoardSink sits in front of the
 * view and opens a new attempt sink whenever a board's attempt number changes.
 */
#include "record/history.h"

#include "fetch/address.h"

#include <chrono>
#include <filesystem>

#include "opening/port_names.h"
#include "serial/usb_identity.h"

namespace boardflash {

History::History(std::unique_ptr<Store> store, HistorySettings settings)
    : store_(std::move(store)), settings_(std::move(settings)), run_(newRunId()) {
    std::vector<UploadRow> left;
    try {
        const Store::SpoolPlace place = store_->spoolPlace();
        // The journal must exist before leftovers are taken, because takeLeftovers copies each
        // leftover row into it before deleting the old file.
        journal_ = std::make_unique<Journal>(place.folder, run_, place.shared);
        left = takeLeftovers(place.folder, *journal_);
    } catch (const std::exception& error) {
        throw HistoryError(store_->name(), std::string("cannot keep the run's journal: ") + error.what());
    }
    // The writer is built on the journal and given the leftovers first, so they queue ahead of
    // this run's rows.
    writer_ = std::make_unique<RowWriter>(*store_, *journal_);
    for (UploadRow& row : left) {
        writer_->add(std::move(row));
    }
}

namespace {

// The image as an absolute path, so that a row names it wherever the run
// started; a web address stays as given.
Text absoluteImage(const Text& image) {
    if (!image || image->empty() || isWebAddress(*image)) {
        return image;
    }
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(
        std::filesystem::path(std::u8string(image->begin(), image->end())), error);
    if (error) {
        return image;
    }
    const std::u8string text = path.lexically_normal().u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

Sink History::attemptSink(const AttemptFacts& facts) {
    // The atomic counter gives each attempt its own id even when boards run on separate threads:
    // run R yields R-1, R-2 and so on.
    RowContext context{run_ + "-" + std::to_string(++attempts_),
                       run_,
                       facts.attempt,
                       settings_.station,
                       settings_.operatorName,
                       facts.label ? facts.label : settings_.label,
                       facts.port,
                       facts.adapter,
                       facts.board,
                       absoluteImage(facts.image),
                       settings_.toolVersion,
                       facts.slot,
                       facts.usbSerial};
    auto builder = std::make_shared<RowBuilder>(std::move(context));
    // The builder is shared, so copies of the sink add to one row. The sink captures this, so the
    // History must outlive every sink.
    return [this, builder](const Event& event) {
        // Read before take, which marks the row as started.
        const bool first = !builder->started();
        const bool whole = builder->take(event, std::chrono::system_clock::now());
        if (first) {
            try {
                journal_->started(builder->row());
            } catch (const std::exception&) {
                // The row itself still goes to the store; only a kill now would go unrecorded.
            }
        }
        if (whole) {
            writer_->add(builder->row());
        }
    };
}

HistoryOutcome History::finish(const Cancel& cancel) {
    WriterOutcome written = writer_->finish(finishSeconds, finishGraceSeconds, cancel);
    return HistoryOutcome{written.kept, journal_->path(), std::move(written.failures)};
}

Text adapterOf(const std::vector<PortInfo>& ports, const std::string& name) {
    const std::string key = portKey(ports, name);
    for (const PortInfo& port : ports) {
        // Any port that portKey groups with the named one can supply the identity, provided
        // usbIdentityText finds one for it.
        if (const std::string identity = usbIdentityText(port); !identity.empty() && portKey(ports, port.device) == key) {
            return identity.substr(4);  // without "usb:"
        }
    }
    return std::nullopt;
}

BoardSink historyBoardSink(History& history, const std::vector<PlannedBoard>& boards,
                           const std::vector<Text>& adapters, BoardSink next) {
    struct Attempt {
        int number = 0;
        Sink sink;
    };
    // Each entry is touched only on its board's thread.
    auto attempts = std::make_shared<std::vector<Attempt>>(boards.size());
    return [&history, boards, adapters, attempts, next = std::move(next)](std::size_t index, int attempt,
                                                                          const Event& event) {
        // Entries start at attempt 0, so the first event of attempt 1 creates its sink, and a
        // retry with a new number starts a fresh row.
        Attempt& current = (*attempts)[index];
        if (current.number != attempt) {
            const PlannedBoard& board = boards[index];
            // The image recorded is the board's source when it has one, otherwise its image; slot
            // and USB serial stay empty here.
            current = Attempt{attempt, history.attemptSink(AttemptFacts{attempt, board.port, board.label,
                                                                        adapters[index], board.board,
                                                                        board.source.value_or(board.image), {}, {}})};
        }
        // The view first: a row written takes a moment the screen need not wait for.
        if (next) {
            next(index, attempt, event);
        }
        current.sink(event);
    };
}

}  // namespace boardflash
