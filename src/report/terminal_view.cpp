#include "report/terminal_view.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace boardflash {

namespace {

constexpr std::size_t barWidth = 20;
constexpr auto redrawEvery = std::chrono::milliseconds(100);

// Pads or cuts to exactly `width` bytes; a cut ends in "~".
std::string fitted(const std::string& text, std::size_t width) {
    if (text.size() <= width) {
        return text + std::string(width - text.size(), ' ');
    }
    return width == 0 ? std::string() : text.substr(0, width - 1) + "~";
}

// Whole UTF-8 characters only: a cut never splits one.
std::string cut(std::string text, std::size_t columns) {
    if (text.size() <= columns) {
        return text;
    }
    std::size_t at = columns;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    text.resize(at);
    return text;
}

struct Screen {
    explicit Screen(std::ostream& stream) : out(stream) {}
    std::ostream& out;
    std::vector<PlannedBoard> boards;
    Describe describe;
    std::size_t columns = 80;
    std::size_t portWidth = 0;
    std::size_t boardWidth = 0;

    std::mutex mutex;  // guards what follows
    std::condition_variable woken;
    std::vector<BoardStatus> status;
    bool changed = true;
    bool over = false;

    bool drawn = false;  // the drawing thread's own
    std::thread drawer;

    void draw(const std::vector<BoardStatus>& seen) {
        std::string text;
        if (drawn) {
            text += "\x1b[" + std::to_string(boards.size()) + "A";  // back to the first board's line
        }
        for (std::size_t i = 0; i < boards.size(); ++i) {
            text += "\r\x1b[2K" + terminalLine(boards[i], seen[i], portWidth, boardWidth, columns) + "\n";
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        drawn = true;
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // At most one redraw per period, however many events came.
            woken.wait_for(lock, redrawEvery, [this] { return over; });
            const bool last = over;
            if (changed || last) {
                changed = false;
                const std::vector<BoardStatus> seen = status;
                lock.unlock();
                draw(seen);
                lock.lock();
            }
            if (last) {
                return;
            }
        }
    }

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

std::string terminalLine(const PlannedBoard& board, const BoardStatus& status, std::size_t portWidth,
                         std::size_t boardWidth, std::size_t columns) {
    const int percent = percentOf(status);
    const std::size_t filled = static_cast<std::size_t>(percent) * barWidth / 100;
    char figure[8];
    std::snprintf(figure, sizeof figure, "%3d%%", percent);
    std::string line = fitted(board.port, portWidth) + "  " + fitted(board.board, boardWidth) + "  [" +
                       std::string(filled, '#') + std::string(barWidth - filled, '-') + "] " + figure + "  " +
                       stateWords(status.state);
    if (status.attempt > 1) {
        line += " (attempt " + std::to_string(status.attempt) + ")";
    }
    if (status.state == BoardState::failed && !status.cause.empty()) {
        line += ": " + status.cause;
    }
    return cut(line, columns > 1 ? columns - 1 : 1);
}

View terminalView(std::ostream& out, const std::vector<PlannedBoard>& boards, Describe describe, int columns) {
    auto screen = std::make_shared<Screen>(out);
    screen->boards = boards;
    screen->describe = std::move(describe);
    screen->columns = static_cast<std::size_t>(std::max(columns, 20));
    for (const PlannedBoard& board : boards) {
        screen->portWidth = std::max(screen->portWidth, std::min<std::size_t>(board.port.size(), 28));
        screen->boardWidth = std::max(screen->boardWidth, std::min<std::size_t>(board.board.size(), 16));
    }
    screen->status.resize(boards.size());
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
        screen->status[index] = BoardStatus{BoardState::waiting, attempt, 0, 0, 0, {}};
        screen->changed = true;
    };
    return View{sink, finish, queued};
}

}  // namespace boardflash
