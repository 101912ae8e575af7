/*
 * Watches slots and flashes each board that comes into one, with a thread per slot; a listener
 * thread turns hot-plug changes into arrive() and leave(), while fixed slots find a board by
 * probing their port. All slot state, the counters and the condition variable sit behind Station's
 * one mutex, which slot threads hold except while waiting, probing, reading the image, running
 * --before or uploading. flash() settles a board, waits for a place under --max-boards, then runs
 * attempt() up to retries+1 times. run() waits for the stop, cancels uploads under way on a run
 * cancellation, joins every thread and sums the slots.
 */
#include "station/watch.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "os/file.h"
#include "digest/sha256.h"
#include "station/runner.h"

namespace boardflash {

namespace {

// Waits are cut into pieces of this length because a cancellation does not notify woken_; it is
// only seen at the next check.
constexpr auto listenEvery = std::chrono::milliseconds(250);  // how soon a stop is heard

struct Cell {
    SlotStatus status;
    bool fixed = false;
    bool present = false;         // a port is in the slot (hot-plug), a loader answered (fixed)
    bool fresh = false;           // a board came and was not dealt with yet
    std::uint64_t generation = 0; // changes whenever a port comes or goes
    SlotPort port;
    FlapWatch flap;
    Cancel upload;      // the upload under way's, if any
    bool left = false;  // the board left its slot while it was flashed
    std::thread thread;
};

class Station {
public:
    Station(const WatchPlan& plan, const WatchContext& context) : plan_(plan), context_(context) {}

    WatchResult run();

private:
    const WatchPlan& plan_;
    const WatchContext& context_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable woken_;
    std::list<Cell> cells_;  // a list: cells stay where they are as slots are added
    // Points into cells_; hot-plug slots are added on their first allowed arrival, fixed ones at
    // start.
    std::map<std::string, Cell*> bySlot_;
    bool stopping_ = false;
    // inFlight_ counts boards past the --max-boards gate and not yet done; passed_ counts passes
    // over all slots.
    int inFlight_ = 0;
    int passed_ = 0;
    std::map<std::string, std::pair<std::string, std::string>> passedHere_;  // usb serial -> image SHA-256, when

    void tell(const Cell& cell) {
        // Each caller holds mutex_, so the callback runs under it.
        if (context_.changed) {
            context_.changed(cell.status);
        }
    }
    void set(Cell& cell, SlotState state) {
        cell.status.state = state;
        tell(cell);
    }
    bool stopped() { return stopping_ || cancelRequested(context_.cancel); }
    void stop() {
        // The caller holds mutex_; run() also calls this after a cancellation, so the listener and
        // every wait end.
        stopping_ = true;
        woken_.notify_all();
    }

    Cell& addCell(const std::string& slot, bool fixed);
    void arrive(const SlotPort& port);
    void leave(const std::string& slot);
    void listen(Hotplug& hotplug);
    void hotplugSlot(Cell& cell);
    void fixedSlot(Cell& cell);
    bool waitFor(std::unique_lock<std::mutex>& lock, double seconds, const std::function<bool()>& done);
    void flash(std::unique_lock<std::mutex>& lock, Cell& cell);
    std::optional<Failure> before(const SlotUpload& board);
    bool attempt(std::unique_lock<std::mutex>& lock, Cell& cell, const SlotUpload& board, std::string& sha256,
                 std::optional<Failure>& failure);
};

Cell& Station::addCell(const std::string& slot, bool fixed) {
    // Runs with mutex_ held, so the new thread blocks at its first lock until the caller lets go
    // and finds the cell complete; the list keeps &cell valid as later cells are added.
    Cell& cell = cells_.emplace_back();
    cell.status.slot = slot;
    cell.status.port = fixed ? slot : std::string();
    cell.fixed = fixed;
    cell.flap = FlapWatch(plan_.flap);
    bySlot_[slot] = &cell;
    tell(cell);
    cell.thread = std::thread([this, &cell] {
        if (cell.fixed) {
            fixedSlot(cell);
        } else {
            hotplugSlot(cell);
        }
    });
    return cell;
}

void Station::arrive(const SlotPort& port) {
    if (!slotAllowed(plan_.patterns, port.slot)) {
        return;  // never opened, never shown
    }
    const auto found = bySlot_.find(port.slot);
    Cell& cell = found != bySlot_.end() ? *found->second : addCell(port.slot, false);
    cell.present = true;
    cell.port = port;
    cell.status.port = port.device;
    // A flash() begun before this sees gone() at its next check and stops.
    ++cell.generation;
    // A flapping arrival is not marked fresh, so hotplugSlot() will not flash it; a slot being
    // flashed keeps showing that instead of flapping.
    if (cell.flap.arrived(context_.now())) {
        cell.fresh = false;
        if (cell.status.state != SlotState::flashing) {
            set(cell, SlotState::flapping);
        }
    } else {
        cell.fresh = true;
    }
    woken_.notify_all();
}

void Station::leave(const std::string& slot) {
    const auto found = bySlot_.find(slot);
    // Slots never added, such as those the patterns refused, are ignored.
    if (found == bySlot_.end()) {
        return;
    }
    Cell& cell = *found->second;
    cell.present = false;
    cell.fresh = false;
    ++cell.generation;
    cell.flap.left(context_.now());
    if (cell.upload.state) {
        // Its port is gone: the upload ends now rather than at its next deadline.
        cell.left = true;
        requestCancel(cell.upload);
    }
    // A shown verdict or a settling board clears to empty; a flashing slot is cleared by
    // hotplugSlot() after its verdict, and flapping by its quiet time.
    if (cell.status.state != SlotState::flashing && cell.status.state != SlotState::flapping &&
        cell.status.state != SlotState::empty) {
        set(cell, SlotState::empty);
    }
    woken_.notify_all();
}

void Station::listen(Hotplug& hotplug) {
    // The stop flag is read under mutex_, but the wait itself runs unlocked so slot threads can go
    // on.
    while (!cancelRequested(context_.cancel)) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        std::vector<HotplugChange> changes;
        try {
            changes = hotplug.wait(listenEvery, context_.cancel);
        } catch (const Interrupted&) {
            return;
        }
        // Changes are applied in the order the wait returned them, all under one lock.
        const std::lock_guard lock(mutex_);
        for (const HotplugChange& change : changes) {
            if (change.arrived) {
                arrive(change.port);
            } else {
                leave(change.port.slot);
            }
        }
    }
}

// Waits until `done`, the stop or `seconds` passed; true when `done`.
bool Station::waitFor(std::unique_lock<std::mutex>& lock, double seconds, const std::function<bool()>& done) {
    // The deadline is measured on context_.now(), not the condition variable's clock; done() is
    // checked before the stop, so a done that is already true still wins. Example: 2 s with
    // nothing notifying is about eight 250 ms waits.
    const double until = context_.now() + seconds;
    for (;;) {
        if (done()) {
            return true;
        }
        const double left = until - context_.now();
        if (stopped() || left <= 0) {
            return false;
        }
        woken_.wait_for(lock, std::min(std::chrono::duration<double>(left), std::chrono::duration<double>(listenEvery)));
    }
}

void Station::hotplugSlot(Cell& cell) {
    std::unique_lock lock(mutex_);
    while (!stopped()) {
        // Only this thread takes a hot-plug slot out of the flapping state, at its first wake
        // after the quiet time.
        if (cell.status.state == SlotState::flapping && !cell.flap.flapping(context_.now())) {
            // Quiet long enough: a port still there is a board that came.
            cell.fresh = cell.present;
            set(cell, SlotState::empty);
        }
        // Not fresh: nothing new came, or the arrival flapped.
        if (!cell.fresh || cell.status.state == SlotState::flapping) {
            woken_.wait_for(lock, listenEvery);
            continue;
        }
        // Cleared before flashing, so a board that leaves and comes back during the flash sets it
        // again and is flashed next.
        cell.fresh = false;
        flash(lock, cell);
        if (!cell.present && cell.status.state != SlotState::empty && cell.status.state != SlotState::flapping) {
            set(cell, SlotState::empty);  // it left while it was flashed: re-armed
        }
    }
}

void Station::fixedSlot(Cell& cell) {
    const std::string& port = cell.status.slot;
    std::unique_lock lock(mutex_);
    while (!stopped()) {
        // A board comes when a loader answers...
        lock.unlock();
        bool answers = false;
        try {
            answers = context_.probe(port);
        } catch (const Interrupted&) {
        }
        lock.lock();
        // A stop may have come during the probe.
        if (stopped()) {
            break;
        }
        if (!answers) {
            if (cell.present) {
                // ...and has left when none does; the verdict stays shown until the next board.
                cell.present = false;
                ++cell.generation;
                cell.flap.left(context_.now());
                if (cell.status.state == SlotState::settling) {
                    set(cell, SlotState::empty);
                }
            }
            // Its done is never true: a pause of probeEvery seconds that a stop cuts short.
            waitFor(lock, plan_.probeEvery, [] { return false; });
            continue;
        }
        if (cell.present) {
            waitFor(lock, plan_.probeEvery, [] { return false; });  // the same board, still there
            continue;
        }
        cell.present = true;
        ++cell.generation;
        cell.port = SlotPort{port, port, {}};
        // A flapping arrival is not flashed; the loop probes again at once and, with the port
        // still answering, then waits as for the same board.
        if (cell.flap.arrived(context_.now())) {
            set(cell, SlotState::flapping);
            continue;
        }
        if (cell.status.state == SlotState::flapping && cell.flap.flapping(context_.now())) {
            continue;
        }
        flash(lock, cell);
    }
}

// Settle, wait for a place under --max-boards, then the board's attempts.
void Station::flash(std::unique_lock<std::mutex>& lock, Cell& cell) {
    // Every coming or going bumps the generation, so gone() tells whether this is still the board
    // being flashed; fixed slots skip that check throughout.
    const std::uint64_t generation = cell.generation;
    const auto gone = [&cell, generation] { return cell.generation != generation; };
    cell.status.percent = 0;
    cell.status.attempt = 1;
    set(cell, SlotState::settling);
    // For a fixed slot done is never true, so this is a plain settle pause unless the station
    // stops.
    if (waitFor(lock, plan_.settle, [&] { return !cell.fixed && gone(); }) || stopped()) {
        return;  // it left while settling (leave() showed the slot empty) or the station stops
    }
    // A board in flight holds a place: with --max-boards 3, two passed and one flashing, the rest
    // wait; a failure frees its place, while a pass makes 3 and stops the station. Only done() or
    // the stop end this wait in practice.
    if (plan_.maxBoards > 0 &&
        !waitFor(lock, 1e9, [&] { return gone() || passed_ + inFlight_ < plan_.maxBoards; })) {
        return;
    }
    // gone() may be what ended the wait above.
    if (!cell.fixed && gone()) {
        return;
    }
    ++inFlight_;
    // Copied under the lock, since a later arrival overwrites cell.port while the attempts run
    // unlocked.
    const SlotUpload board{cell.status.slot, cell.port.device, cell.port.usbSerial, 1};
    std::string sha256;
    std::optional<Failure> failure;
    bool success = false;
    bool skipped = false;
    for (int number = 1; number <= plan_.retries + 1; ++number) {
        SlotUpload current = board;
        current.attempt = number;
        cell.status.attempt = number;
        success = attempt(lock, cell, current, sha256, failure);
        skipped = !success && !failure;
        if (success || skipped || stopped() || (!cell.fixed && gone())) {
            break;
        }
        // Built only to reuse worthRetrying(); failure is set here because neither success nor a
        // skip broke out. A gone port is checked apart because worthRetrying() would retry it.
        BoardResult result;
        result.failure = failure;
        if (!worthRetrying(result) || failure->fault == PortFault::gone) {
            break;
        }
    }
    --inFlight_;
    if (skipped) {
        ++cell.status.skipped;
        set(cell, SlotState::skipped);
    } else if (success) {
        ++cell.status.passed;
        ++passed_;
        // Remembered for the skip check of later boards with the same USB serial: the image digest
        // and the wall time of the pass, empty without wallNow.
        if (!board.usbSerial.empty()) {
            passedHere_[board.usbSerial] = {sha256, context_.wallNow ? context_.wallNow() : std::string()};
        }
        set(cell, SlotState::passed);
        if (plan_.maxBoards > 0 && passed_ >= plan_.maxBoards) {
            stop();
        }
    } else {
        ++cell.status.failed;
        cell.status.failure = failure;
        set(cell, SlotState::failed);
    }
    // Wakes slots that wait for a --max-boards place.
    woken_.notify_all();
}

// --before, through the shell, with the slot and port in its environment.
std::optional<Failure> Station::before(const SlotUpload& board) {
    const CommandOutcome outcome =
        context_.runBefore(*plan_.before, {{"BOARDFLASH_SLOT", board.slot}, {"BOARDFLASH_PORT", board.port}},
                           plan_.beforeTimeout);
    // Only a command that started, finished in time and exited with status 0 lets the upload go
    // on.
    if (outcome.started && !outcome.timedOut && outcome.status == 0) {
        return std::nullopt;
    }
    Failure failure;
    failure.cause = Cause::beforeFailed;
    failure.step = "the command before the upload";
    failure.port = board.port;
    char seconds[32];
    // %g prints 30 as "30" and 2.5 as "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", plan_.beforeTimeout);
    failure.reason = !outcome.started   ? outcome.error
                     : outcome.timedOut ? std::string("still running after ") + seconds + " s, ended"
                                        : "exit status " + std::to_string(outcome.status);
    if (!outcome.lastErrorLine.empty()) {
        failure.reason += ": " + outcome.lastErrorLine;
    }
    return failure;
}

// One attempt: the skip check, --before, the upload. True when it passed;
// false with no failure when the board was skipped.
bool Station::attempt(std::unique_lock<std::mutex>& lock, Cell& cell, const SlotUpload& board, std::string& sha256,
                      std::optional<Failure>& failure) {
    // Entered and left with the lock held on every path; it is let go around the image read, the
    // flashedAt lookup, --before and the upload.
    failure.reset();
    // The image is digested on each attempt, so a board counts as flashed only for the digest the
    // image has now.
    if (plan_.skipFlashed && !board.usbSerial.empty()) {
        lock.unlock();
        try {
            const std::string text = readRegularFile(plan_.image);
            sha256 = digestText(boardflash::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        } catch (const FileError&) {
            sha256.clear();  // the upload says what is wrong with the image
        }
        std::optional<std::string> when;
        lock.lock();
        // The station's own record of passes is asked first; flashedAt is called only without a
        // match here, and with the lock let go.
        if (const auto here = passedHere_.find(board.usbSerial); here != passedHere_.end() && !sha256.empty() &&
                                                                   here->second.first == sha256) {
            when = here->second.second;
        }
        lock.unlock();
        if (!when && !sha256.empty() && context_.flashedAt) {
            when = context_.flashedAt(board.usbSerial, sha256);
        }
        lock.lock();
        if (when) {
            cell.status.flashedAt = *when;
            // No failure is set, which flash() reads as a skip.
            return false;
        }
    }
    cell.status.failure.reset();
    set(cell, SlotState::flashing);
    Sink sink = context_.attemptSink ? context_.attemptSink(board) : Sink();
    lock.unlock();
    if (plan_.before) {
        try {
            failure = before(board);
        } catch (const Interrupted&) {
            failure = failureOf(std::current_exception());
        }
        // A failed --before ends the attempt with that failure told as the board's end; the upload
        // does not run.
        if (failure) {
            if (sink) {
                End end;
                end.failure = failure;
                sink(end);
            }
            lock.lock();
            return false;
        }
    }
    // Called during upload() while this thread holds no lock, so it takes mutex_ itself; the slot
    // is told once per percent. Example: 512 of 2048 bytes gives 25.
    Sink progress = [this, &cell](const Event& event) {
        if (const Progress* step = std::get_if<Progress>(&event); step && step->total > 0) {
            const int percent = static_cast<int>(step->bytes * 100 / step->total);
            const std::lock_guard guard(mutex_);
            if (percent != cell.status.percent) {
                cell.status.percent = percent;
                tell(cell);
            }
        }
    };
    Sink both = bothSinks(std::move(sink), std::move(progress));
    std::string uploaded;
    // Keeps the digest from the upload's end, which then replaces the one read for the skip check.
    Sink keepSha = [&uploaded](const Event& event) {
        if (const End* end = std::get_if<End>(&event)) {
            uploaded = end->imageSha256;
        }
    };
    lock.lock();
    // Each upload gets its own Cancel, stored in the cell under the lock so leave() can end just
    // this upload.
    const Cancel own = makeCancel();
    cell.upload = own;
    cell.left = false;
    lock.unlock();
    // A board that left its slot ended its upload through the cancellation:
    // its end says so, as a port gone, before anyone hears of it.
    Sink told = bothSinks(std::move(both), std::move(keepSha));
    Sink vanished = [this, &cell, told = std::move(told)](const Event& event) {
        const End* end = std::get_if<End>(&event);
        bool left = false;
        // Only an interrupted end is looked at; a run-wide cancellation keeps its cause even when
        // the board also left.
        if (end != nullptr && end->failure && end->failure->cause == Cause::interrupted) {
            const std::lock_guard guard(mutex_);
            left = cell.left && !cancelRequested(context_.cancel);
        }
        if (!left) {
            told(event);
            return;
        }
        End gone = *end;
        gone.failure->cause = Cause::other;
        gone.failure->signal.clear();
        gone.failure->fault = PortFault::gone;
        gone.failure->timedOut = false;
        gone.failure->reason = "the board left its slot: its port went away";
        told(gone);
    };
    const UploadRequest request{plan_.image, board.port, plan_.baud, plan_.board, {}, {}};
    UploadOutcome outcome = upload(request, context_.uploadContext(vanished, own));
    lock.lock();
    // Cleared so a later leave() cancels nothing.
    cell.upload = Cancel{};
    // The returned outcome gets the same rewrite as the told end, so flash() sees a gone port and
    // does not retry.
    if (cell.left && !outcome.success && outcome.failure && outcome.failure->cause == Cause::interrupted &&
        !cancelRequested(context_.cancel)) {
        outcome.failure->cause = Cause::other;
        outcome.failure->signal.clear();
        outcome.failure->fault = PortFault::gone;
        outcome.failure->timedOut = false;
        outcome.failure->reason = "the board left its slot: its port went away";
    }
    if (!uploaded.empty()) {
        sha256 = uploaded;
    }
    failure = outcome.failure;
    // A failure with no cause still marks a failed attempt, so flash() never mistakes it for a
    // skip.
    if (!outcome.success && !failure) {
        failure = Failure{};
    }
    return outcome.success;
}

WatchResult Station::run() {
    const double start = context_.now();
    Hotplug hotplug;
    // Fixed slot threads start here but block on mutex_ until the wait below lets it go.
    std::unique_lock lock(mutex_);
    for (const std::string& port : plan_.fixedPorts) {
        addCell(port, true);
    }
    std::thread listener;
    if (!plan_.patterns.empty()) {
        // Opening the hot-plug source and listing its ports happen unlocked; those ports are then
        // applied under the lock like any arrival.
        lock.unlock();
        hotplug = context_.openHotplug();
        std::vector<SlotPort> present = hotplug.present();
        lock.lock();
        for (const SlotPort& port : present) {
            arrive(port);  // ports already there count as arrived
        }
        // The listener uses hotplug, a local that outlives it because the listener is joined
        // below.
        listener = std::thread([this, &hotplug] { listen(hotplug); });
    }
    // Woken by stop(), or every listenEvery to notice a cancellation.
    while (!stopped()) {
        woken_.wait_for(lock, listenEvery);
    }
    // Sets stopping_ also when the run was cancelled, so the listener and every wait end.
    stop();
    // The uploads under way hear the run's cancellation through their own.
    if (cancelRequested(context_.cancel)) {
        for (Cell& cell : cells_) {
            if (cell.upload.state) {
                requestCancel(cell.upload, cancelCause(context_.cancel));
            }
        }
    }
    // Unlocked before joining, since the threads need mutex_ to finish; the listener is joined
    // first, so no cell is added while cells_ is walked.
    lock.unlock();
    if (listener.joinable()) {
        listener.join();
    }
    for (Cell& cell : cells_) {
        cell.thread.join();
    }
    lock.lock();
    WatchResult result;
    result.seconds = context_.now() - start;
    for (const Cell& cell : cells_) {
        // Fixed slots come first in plan order, then hot-plug slots in order of first arrival.
        result.slots.push_back(cell.status);
        result.passed += cell.status.passed;
        result.failed += cell.status.failed;
        result.skipped += cell.status.skipped;
    }
    return result;
}

}  // namespace

bool slotAllowed(const std::vector<std::string>& patterns, const std::string& slot) {
    // With no patterns, no slot is allowed.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&slot](const std::string& pattern) { return globMatch(pattern, slot); });
}

WatchResult runWatch(const WatchPlan& plan, const WatchContext& context) {
    // Blocks until the station stops: --max-boards reached or the run cancelled.
    Station station(plan, context);
    return station.run();
}

}  // namespace boardflash
