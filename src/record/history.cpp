#include "record/history.h"

#include <chrono>

#include "opening/port_names.h"
#include "serial/usb_identity.h"

namespace boardflash {

History::History(std::unique_ptr<Store> store, HistorySettings settings)
    : store_(std::move(store)), settings_(std::move(settings)), run_(newRunId()) {}

Sink History::attemptSink(const AttemptFacts& facts) {
    RowContext context{run_,
                       facts.attempt,
                       settings_.station,
                       settings_.operatorName,
                       facts.label ? facts.label : settings_.label,
                       facts.port,
                       facts.adapter,
                       facts.board,
                       facts.image,
                       settings_.toolVersion};
    auto builder = std::make_shared<RowBuilder>(std::move(context));
    return [this, builder](const Event& event) {
        if (!builder->take(event, std::chrono::system_clock::now())) {
            return;
        }
        try {
            store_->write(builder->row());
        } catch (const std::exception& error) {
            const std::string port = builder->row().port.value_or("no port");
            const std::lock_guard lock(mutex_);
            failures_.push_back(std::string(error.what()) + " (the row of " + port + ", attempt " +
                                std::to_string(builder->row().attempt) + ")");
        }
    };
}

std::vector<std::string> History::failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
}

Text adapterOf(const std::vector<PortInfo>& ports, const std::string& name) {
    const std::string key = portKey(ports, name);
    for (const PortInfo& port : ports) {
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
        Attempt& current = (*attempts)[index];
        if (current.number != attempt) {
            const PlannedBoard& board = boards[index];
            current = Attempt{attempt, history.attemptSink(AttemptFacts{attempt, board.port, board.label,
                                                                        adapters[index], board.board,
                                                                        board.source.value_or(board.image)})};
        }
        // The view first: a row written takes a moment the screen need not wait for.
        if (next) {
            next(index, attempt, event);
        }
        current.sink(event);
    };
}

}  // namespace boardflash
