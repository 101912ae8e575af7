/*
 * Prints the run as whole lines, each prefixed with its board's port. Every event goes through
 * advance on the board's own BoardStatus; a state change prints a line for the new state, while
 * progress within a state prints only when a further tenth of the image is reached. write builds
 * the line first, then holds the mutex just for the write and flush. plainView shares one Lines
 * among the View's hooks, the third of which prints a board waiting its turn.
 */
#include "report/plain_view.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace boardflash {

namespace {

struct Board {
    BoardStatus status;
    int tenths = 0;  // the last tenth of the image told
};

struct Lines {
    explicit Lines(std::ostream& stream) : out(stream) {}
    std::ostream& out;
    std::vector<PlannedBoard> boards;
    Describe describe;
    std::vector<Board> state;  // each entry touched only by its board's thread
    std::mutex writing;

    void write(std::size_t index, const std::string& text) {
        const std::string line = boards[index].port + ": " + text + "\n";
        const std::lock_guard lock(writing);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
    }

    void operator()(std::size_t index, int attempt, const Event& event) {
        Board& board = state[index];
        if (!advance(board.status, attempt, event, describe)) {
            if (std::holds_alternative<Progress>(event) && board.status.total > 0) {
                // Integer tenths: 3,500 of 10,000 bytes gives 35000 / 10000 = 3, printed as 30%;
                // total > 0 keeps the division defined.
                const int tenths = static_cast<int>(board.status.bytes * 10 / board.status.total);
                // Only a higher tenth prints, so many small progress events inside one tenth give
                // a single line.
                if (tenths > board.tenths) {
                    board.tenths = tenths;
                    write(index, "writing " + std::to_string(tenths * 10) + "%");
                }
            }
            return;
        }
        const BoardStatus& status = board.status;
        switch (status.state) {
        case BoardState::waiting:
            // Reaching waiting resets tenths, so a later write starts its percent lines again from
            // 10%.
            board.tenths = 0;
            write(index, std::string("waiting") + (attempt > 1 ? ", attempt " + std::to_string(attempt) : ""));
            break;
        case BoardState::identifying:
            write(index, "identifying " + boards[index].board);
            break;
        case BoardState::writing:
            write(index, "writing " + boards[index].source.value_or(boards[index].image) + " (" + std::to_string(status.total) + " bytes)");
            break;
        case BoardState::done: {
            char figures[64];
            // The fixed buffer holds the formatted text; snprintf cuts anything longer.
            std::snprintf(figures, sizeof figures, "done, %llu bytes in %.2f s",
                          static_cast<unsigned long long>(status.bytes), status.seconds);
            write(index, figures);
            break;
        }
        case BoardState::failed:
            write(index, "failed: " + status.cause);
            break;
        }
    }
};

}  // namespace

View plainView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe) {
    auto lines = std::make_shared<Lines>(out);
    lines->boards = boards;
    lines->describe = std::move(describe);
    lines->state.resize(boards.size());
    return View{[lines](std::size_t index, int attempt, const Event& event) { (*lines)(index, attempt, event); },
                [] {},
                [lines](std::size_t index, int attempt) {
                    lines->write(index, std::string("waiting its turn") +
                                            (attempt > 1 ? ", attempt " + std::to_string(attempt) : ""));
                }};
}

}  // namespace boardflash
