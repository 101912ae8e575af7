/*
 * Shows the station's slots three ways and sums them up after the stop. The terminal view keeps
 * the latest SlotStatus per slot under a mutex, and a drawer thread redraws slotLines in place;
 * the changed hook only records and wakes, and finish must run to stop and join that thread. The
 * line and --json views write at once on each change, remembering per slot what they last emitted,
 * so a repeated status prints nothing. watchSummary and watchSummaryFields turn a WatchResult into
 * a text table and a JSON object.
 */
#include "report/slot_view.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "report/columns.h"
#include "report/failure_code.h"

namespace boardflash {

namespace {

constexpr std::size_t slotColumn = 40;  // at most, in characters
constexpr auto redrawEvery = std::chrono::milliseconds(100);
// Used when full is true; the terminal line takes the shorter " — remove".
const std::string removeWords = " \u2014 remove the board";

std::string counts(const SlotStatus& status) {
    std::string text = "passed " + std::to_string(status.passed) + ", failed " + std::to_string(status.failed);
    // skipped joins only when nonzero: "passed 3, failed 1" or "passed 3, failed 1, skipped 2".
    if (status.skipped > 0) {
        text += ", skipped " + std::to_string(status.skipped);
    }
    return text;
}

std::string perHourText(int passed, double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f boards/h", boardsPerHour(passed, seconds));
    return text;
}

// Sums every slot and, unlike counts, always shows skipped: slots with 3 and 2 passed give "total:
// passed 5, ..." followed by the rate over seconds.
std::string totalLine(const std::vector<SlotStatus>& slots, double seconds) {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (const SlotStatus& slot : slots) {
        passed += slot.passed;
        failed += slot.failed;
        skipped += slot.skipped;
    }
    return "total: passed " + std::to_string(passed) + ", failed " + std::to_string(failed) + ", skipped " +
           std::to_string(skipped) + "; " + perHourText(passed, seconds);
}

// Redraws the slots in place from a thread of its own, at most ten times a second.
struct SlotScreen {
    explicit SlotScreen(std::ostream& stream) : out(stream) {}
    std::ostream& out;
    Describe describe;
    TerminalSizeNow size;
    std::function<double()> now;
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<SlotStatus> slots;  // in order of appearance
    bool changed = true;
    bool over = false;
    // Lines of the last drawing, which redrawText backs up over; touched only on the drawer
    // thread.
    std::size_t drawnLines = 0;
    std::thread drawer;

    void draw(const std::vector<SlotStatus>& seen) {
        const TerminalSize terminal = size();
        // Never fewer than 20 columns, and room never below 2 rows, however small the reported
        // terminal.
        const std::size_t columns = static_cast<std::size_t>(std::max(terminal.columns, 20));
        std::vector<std::string> lines = slotLines(seen, describe, now(), columns);
        const std::size_t room = static_cast<std::size_t>(std::max(terminal.rows - 1, 2));
        if (lines.size() > room) {
            // The total line stays; the slots that do not fit are counted.
            const std::size_t hidden = lines.size() - room + 1;
            lines.erase(lines.end() - 1 - static_cast<long>(hidden), lines.end() - 1);
            lines.insert(lines.end() - 1, "and " + std::to_string(hidden) + " more slots");
        }
        const std::string text = redrawText(lines, drawnLines);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        drawnLines = lines.size();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Redrawn every second at least: the boards per hour move on.
            woken.wait_for(lock, changed ? redrawEvery : std::chrono::milliseconds(1000), [this] { return over; });
            // over is read before drawing, so the pass that sees it still draws the latest slots
            // once and then returns.
            const bool last = over;
            changed = false;
            // Drawing works on a copy with the lock released, so the changed hook is not held up
            // by terminal output.
            const std::vector<SlotStatus> seen = slots;
            lock.unlock();
            draw(seen);
            lock.lock();
            if (last) {
                return;
            }
        }
    }

    // Sets over, wakes the drawer and joins it; after the join the thread is not joinable, so a
    // second call only sets the flag.
    void end() {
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

// Slots keep the order they first appeared in: a new one is appended, a known one replaced in
// place.
void note(std::vector<SlotStatus>& slots, const SlotStatus& status) {
    const auto found = std::find_if(slots.begin(), slots.end(),
                                    [&status](const SlotStatus& known) { return known.slot == status.slot; });
    if (found == slots.end()) {
        slots.push_back(status);
    } else {
        *found = status;
    }
}

}  // namespace

double boardsPerHour(int passed, double seconds) {
    // 12 passed in 1800 s give 12 * 3600 / 1800 = 24 boards/h; zero or negative seconds give 0
    // rather than a division.
    return seconds > 0 ? passed * 3600.0 / seconds : 0;
}

std::string slotWords(const SlotStatus& status, const Describe& describe, bool full) {
    const std::string remove = full ? removeWords : " \u2014 remove";
    switch (status.state) {
    case SlotState::empty:
    case SlotState::settling:
    case SlotState::flapping:
        return slotStateName(status.state);
    case SlotState::flashing:
        // The attempt shows from the second on: "flashing 42% (attempt 2)".
        return "flashing " + std::to_string(status.percent) + "%" +
               (status.attempt > 1 ? " (attempt " + std::to_string(status.attempt) + ")" : "");
    case SlotState::passed:
        return "passed" + remove;
    case SlotState::failed:
        // A failed slot with no failure recorded reads "failed: unknown".
        return "failed: " + (status.failure ? describe(*status.failure) : std::string("unknown")) + remove;
    case SlotState::skipped:
        return "skipped: flashed at " + status.flashedAt;
    }
    return {};
}

std::vector<std::string> slotLines(const std::vector<SlotStatus>& slots, const Describe& describe, double seconds,
                                   std::size_t columns) {
    std::vector<std::string> names;
    for (const SlotStatus& slot : slots) {
        names.push_back(slot.slot);
    }
    // portLabels sees every name at once; the widest label sets the column so the counts line up.
    const std::vector<std::string> labels = portLabels(names, slotColumn);
    std::size_t width = 0;
    for (const std::string& label : labels) {
        width = std::max(width, characterCount(label));
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string line =
            fitted(labels[i], width) + "  " + counts(slots[i]) + "  " + slotWords(slots[i], describe, false);
        // Each line, and the total, is limited to one under the terminal width, never below 1.
        lines.push_back(leading(line, columns > 1 ? columns - 1 : 1));
    }
    lines.push_back(leading(totalLine(slots, seconds), columns > 1 ? columns - 1 : 1));
    return lines;
}

SlotView slotTerminalView(std::ostream& out, Describe describe, TerminalSizeNow size, std::function<double()> now) {
    auto screen = std::make_shared<SlotScreen>(out);
    screen->describe = std::move(describe);
    screen->size = std::move(size);
    screen->now = std::move(now);
    // The thread holds a raw pointer, not a share, so finish must run before the last View copy
    // drops the screen: a joinable std::thread that is destroyed calls std::terminate.
    screen->drawer = std::thread([screen = screen.get()] { screen->run(); });
    return SlotView{[screen](const SlotStatus& status) {
                        const std::lock_guard lock(screen->mutex);
                        note(screen->slots, status);
                        // Only the change from false to true notifies, so a burst of statuses
                        // between drawings costs one notify.
                        if (!screen->changed) {
                            screen->changed = true;
                            screen->woken.notify_one();
                        }
                    },
                    {},
                    [screen] { screen->end(); }};
}

SlotView slotLineView(std::ostream& out, Describe describe) {
    // What each slot last printed: a line only when it changes (not for every percent).
    auto printed = std::make_shared<std::map<std::string, std::string>>();
    // out is held by reference and must outlive the view.
    return SlotView{[&out, describe = std::move(describe), printed](const SlotStatus& status) {
                        SlotStatus shown = status;
                        shown.percent = 0;
                        // Flashing prints without its percent, so the line changes only when
                        // flashing starts or a new attempt begins.
                        const std::string words = status.state == SlotState::flashing
                                                      ? std::string("flashing") +
                                                            (status.attempt > 1
                                                                 ? " (attempt " + std::to_string(status.attempt) + ")"
                                                                 : "")
                                                      : slotWords(status, describe, true);
                        const std::string line = status.slot + ": " + words + " (" + counts(status) + ")";
                        // operator[] gives an empty string for an unseen slot, and a line is never
                        // empty, so each slot's first line prints.
                        std::string& last = (*printed)[status.slot];
                        if (line != last) {
                            last = line;
                            const std::string text = line + "\n";
                            out.write(text.data(), static_cast<std::streamsize>(text.size()));
                            out.flush();
                        }
                    },
                    {},
                    [] {}};
}

SlotView slotJsonView(const JsonStream& stream, Describe describe) {
    auto printed = std::make_shared<std::map<std::string, std::string>>();
    return SlotView{[&stream, describe = std::move(describe), printed](const SlotStatus& status) {
                        // An empty port goes out as null; the three counts are always present.
                        Json fields{{"slot", status.slot},
                                    {"state", slotStateName(status.state)},
                                    {"port", status.port.empty() ? Json() : Json(status.port)},
                                    {"passed", status.passed},
                                    {"failed", status.failed},
                                    {"skipped", status.skipped}};
                        // code and cause appear only for a failed slot that has a failure.
                        if (status.state == SlotState::failed && status.failure) {
                            fields["code"] = std::string(failureCode(*status.failure));
                            fields["cause"] = describe(*status.failure);
                        }
                        if (status.state == SlotState::skipped) {
                            fields["flashed_at"] = status.flashedAt;
                        }
                        // A slot object per change of state, not per percent: the upload's own progress objects carry those.
                        const std::string key = jsonLine(fields);
                        // The serialized fields are the comparison key, so any change, counts
                        // included, sends a new slot object.
                        std::string& last = (*printed)[status.slot];
                        if (key != last) {
                            last = key;
                            stream.write("slot", fields);
                        }
                    },
                    [&stream](const SlotUpload& board) { return jsonEvents(stream, board.port, board.slot); },
                    [] {}};
}

std::string watchSummary(const WatchResult& result, const Describe& describe) {
    std::size_t width = 4;
    for (const SlotStatus& slot : result.slots) {
        width = std::max(width, characterCount(slot.slot));
    }
    std::string text = fitted("slot", width) + "  passed  failed  skipped  last\n";
    for (const SlotStatus& slot : result.slots) {
        char figures[64];
        // Field widths 6, 6 and 7 match the headers passed, failed and skipped.
        std::snprintf(figures, sizeof figures, "  %6d  %6d  %7d  ", slot.passed, slot.failed, slot.skipped);
        text += fitted(slot.slot, width) + figures + slotWords(slot, describe, false) + "\n";
    }
    char closing[160];
    // For example "10 passed, 2 failed, 0 skipped in 3600 s; 10.0 boards/h".
    std::snprintf(closing, sizeof closing, "%d passed, %d failed, %d skipped in %.0f s; %s\n", result.passed,
                  result.failed, result.skipped, result.seconds, perHourText(result.passed, result.seconds).c_str());
    return text + closing;
}

Json watchSummaryFields(const WatchResult& result) {
    Json slots = Json::array();
    for (const SlotStatus& slot : result.slots) {
        slots.push_back(Json{{"slot", slot.slot},
                             {"passed", slot.passed},
                             {"failed", slot.failed},
                             {"skipped", slot.skipped}});
    }
    return Json{{"slots", slots},
                {"passed", result.passed},
                {"failed", result.failed},
                {"skipped", result.skipped},
                {"seconds", rounded(result.seconds, 2)},
                {"boards_per_hour", rounded(boardsPerHour(result.passed, result.seconds), 1)}};
}

}  // namespace boardflash
