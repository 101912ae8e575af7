/*
 * Draws each board as a progress-bar line, redrawn in place on a terminal. terminalView keeps one
 * BoardStatus per board under a mutex: the sink updates it through advance, the queued hook resets
 * a board to waiting, and both mark it changed, while a drawer thread checks every 100 ms and
 * redraws from a copy. terminalLines decides what fits: a line per board or, on a short terminal,
 * the first boards and a line counting the rest by state. finish stops and joins the drawer;
 * Screen's destructor does the same if finish never ran.
 */
#include "report/terminal_view.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "report/columns.h"

namespace boardflash {

namespace {

constexpr std::size_t barWidth = 20;
constexpr std::size_t portColumn = 28;   // at most, in characters
constexpr std::size_t boardColumn = 16;  // at most, in characters
constexpr auto redrawEvery = std::chrono::milliseconds(100);

// The line that counts the boards a short terminal has no room for.
std::string othersLine(const std::vector<BoardStatus>& hidden, std::size_t columns) {
    std::array<std::size_t, 5> count{};
    for (const BoardStatus& status : hidden) {
        // Counts are indexed by the state's value; the array has room for five.
        ++count[static_cast<std::size_t>(status.state)];
    }
    // Three hidden boards, two writing and one failed, read "and 3 more boards: 2 " plus the
    // writing words, then ", 1 " plus the failed words.
    std::string line = "and " + std::to_string(hidden.size()) + " more board" + (hidden.size() == 1 ? "" : "s");
    const char* separator = ": ";
    for (const BoardState state :
         {BoardState::writing, BoardState::identifying, BoardState::waiting, BoardState::done, BoardState::failed}) {
        if (count[static_cast<std::size_t>(state)] > 0) {
            line += separator + std::to_string(count[static_cast<std::size_t>(state)]) + " " + stateWords(state);
            separator = ", ";
        }
    }
    return leading(line, columns > 1 ? columns - 1 : 1);
}

struct Screen {
    explicit Screen(std::ostream& stream) : out(stream) {}
    std::ostream& out;
    std::vector<PlannedBoard> boards;
    Describe describe;
    TerminalSizeNow size;

    std::mutex mutex;  // guards what follows
    std::condition_variable woken;
    std::vector<BoardStatus> status;
    bool changed = true;
    bool over = false;

    // The drawing thread's own.
    std::size_t drawnLines = 0;
    TerminalSize drawnSize;
    std::thread drawer;

    // Back up over the last drawing and draw anew; a drawing shorter than the
    // last (the terminal lost rows) clears what is left below it.
    void draw(const std::vector<BoardStatus>& seen, TerminalSize now) {
        const std::vector<std::string> lines = terminalLines(boards, seen, now);
        const std::string text = redrawText(lines, drawnLines);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        drawnLines = lines.size();
        drawnSize = now;
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // At most one redraw per period, however many events came.
            woken.wait_for(lock, redrawEvery, [this] { return over; });
            const bool last = over;
            lock.unlock();
            // The terminal size is asked with the lock released, so sinks are not held up by the
            // query.
            const TerminalSize now = size();
            lock.lock();
            // Redraw on a change of status, on the last pass, or when the terminal's size differs
            // from the last drawing's, so a resize redraws even without events.
            if (changed || last || !(now == drawnSize)) {
                changed = false;
                const std::vector<BoardStatus> seen = status;
                lock.unlock();
                draw(seen, now);
                lock.lock();
            }
            if (last) {
                return;
            }
        }
    }

    // Runs when the last View copy lets go of the screen; after finish has joined, joinable is
    // false and only the flag is set.
    ~Screen() {
        {
            const std::lock_guard lock(mutex);
            over = true;
        }
        woken.notify_one();
        if (drawer.joinable()) {
            drawer.join();
        }
    }
};

}  // namespace

std::string terminalLine(const std::string& port, const PlannedBoard& board, const BoardStatus& status,
                         std::size_t portWidth, std::size_t boardWidth, std::size_t columns) {
    const int percent = percentOf(status);
    // 42% fills 42 * 20 / 100 = 8 cells with # and 12 with -.
    const std::size_t filled = static_cast<std::size_t>(percent) * barWidth / 100;
    char figure[8];
    // %3d right-aligns the number: " 42%", "100%".
    std::snprintf(figure, sizeof figure, "%3d%%", percent);
    std::string line = fitted(port, portWidth) + "  " + fitted(board.board, boardWidth) + "  [" +
                       std::string(filled, '#') + std::string(barWidth - filled, '-') + "] " + figure + "  " +
                       stateWords(status.state);
    if (status.attempt > 1) {
        line += " (attempt " + std::to_string(status.attempt) + ")";
    }
    if (status.state == BoardState::failed && !status.cause.empty()) {
        line += ": " + status.cause;
    }
    return leading(line, columns > 1 ? columns - 1 : 1);
}

std::vector<std::string> terminalLines(const std::vector<PlannedBoard>& boards, const std::vector<BoardStatus>& status,
                                       TerminalSize size) {
    const std::size_t columns = static_cast<std::size_t>(std::max(size.columns, 20));
    // room is rows - 1, at least 1; when boards do not fit, one row goes to the others line: 10
    // boards on 6 rows give room 5, 4 board lines and the others line.
    const std::size_t room = static_cast<std::size_t>(std::max(size.rows - 1, 1));
    const std::size_t shown = boards.size() <= room ? boards.size() : room - 1;
    std::vector<std::string> ports;
    for (const PlannedBoard& board : boards) {
        ports.push_back(board.port);
    }
    const std::vector<std::string> labels = portLabels(ports, portColumn);
    std::size_t portWidth = 0;
    std::size_t boardWidth = 0;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        portWidth = std::max(portWidth, characterCount(labels[i]));
        // The board column is as wide as the longest board name, capped at 16 characters.
        boardWidth = std::max(boardWidth, std::min(characterCount(boards[i].board), boardColumn));
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < shown; ++i) {
        lines.push_back(terminalLine(labels[i], boards[i], status[i], portWidth, boardWidth, columns));
    }
    if (shown < boards.size()) {
        lines.push_back(othersLine({status.begin() + static_cast<long>(shown), status.end()}, columns));
    }
    return lines;
}

View terminalView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe,
                  TerminalSizeNow size) {
    auto screen = std::make_shared<Screen>(out);
    screen->boards = boards;
    screen->describe = std::move(describe);
    screen->size = std::move(size);
    screen->status.resize(boards.size());
    // The thread gets a raw pointer; Screen's destructor or finish joins it before the screen
    // goes.
    screen->drawer = std::thread([screen = screen.get()] { screen->run(); });
    const auto sink = [screen](std::size_t index, int attempt, const Event& event) {
        const std::lock_guard lock(screen->mutex);
        if (advance(screen->status[index], attempt, event, screen->describe) ||
            std::holds_alternative<Progress>(event)) {
            screen->changed = true;
        }
    };
    const auto finish = [screen] {
        {
            const std::lock_guard lock(screen->mutex);
            screen->over = true;
        }
        screen->woken.notify_one();
        if (screen->drawer.joinable()) {
            screen->drawer.join();
        }
    };
    // Until its attempt begins, a board waiting its turn is drawn as waiting.
    const auto queued = [screen](std::size_t index, int attempt) {
        const std::lock_guard lock(screen->mutex);
        // The board's status restarts as waiting at this attempt, its other figures cleared.
        screen->status[index] = BoardStatus{BoardState::waiting, attempt, 0, 0, 0, {}};
        screen->changed = true;
    };
    return View{sink, finish, queued};
}

}  // namespace boardflash
