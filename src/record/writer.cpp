/*
 * Runs the record's single writer thread. add puts rows on a deque under mutex_, and loop takes
 * them one at a time, writes each to the store with the lock released, then marks it written in
 * the journal or keeps it there with a reason. busy_ and the queue tell finish when the work is
 * done. closing_ ends the loop, and stop_ cuts short a store write under way. finish waits, then
 * stop joins the thread and keeps whatever is still queued.
 */
#include "record/writer.h"

#include <chrono>


namespace boardflash {

// thread_ is the last member to be built, so loop only runs once the mutex, queue and flags exist.
RowWriter::RowWriter(Store& store, Journal& journal)
    : store_(store), journal_(journal), thread_([this] { loop(); }) {}

RowWriter::~RowWriter() {
    // After finish has called stop, the thread is joined and no longer joinable, so the destructor
    // does not stop it a second time.
    if (thread_.joinable()) {
        stop();
    }
}

void RowWriter::add(UploadRow row) {
    {
        const std::lock_guard lock(mutex_);
        // Once closing_ is set the loop takes no more rows, so a late row is kept at once rather
        // than queued where nobody would take it.
        if (closing_) {
            keep(row, store_.name() + ": the run was ending");
            return;
        }
        queue_.push_back(std::move(row));
    }
    changed_.notify_all();
}

void RowWriter::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // closing_ wins over a non-empty queue, so rows still queued at stop stay in queue_ for
        // stop to keep.
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) {
            return;
        }
        const UploadRow row = std::move(queue_.front());
        queue_.pop_front();
        // busy_ covers the row taken off the queue, so finish does not read an empty queue as all
        // rows done while this write runs.
        busy_ = true;
        // The store write runs unlocked so that add never waits on the store.
        lock.unlock();
        std::string why;
        try {
            store_.write(row, stop_);
        } catch (const HistoryError& error) {
            // A HistoryError's message is used as it is; the other failures are prefixed with the
            // store's name.
            why = error.what();
        } catch (const Interrupted&) {
            why = store_.name() + ": the row was not written: the run ended while the store was busy";
        } catch (const std::exception& error) {
            why = store_.name() + ": the row was not written: " + error.what();
        }
        if (why.empty()) {
            try {
                journal_.written(row.attemptId);
            } catch (const std::exception&) {
                // The row is in the store: at worst the next run writes it again, and the store takes it once.
            }
        }
        // Relocked because keep requires mutex_ and busy_ is shared with finish.
        lock.lock();
        if (!why.empty()) {
            keep(row, why);
        }
        busy_ = false;
        changed_.notify_all();
    }
}

// Example line: "...: the run was ending (the row of no port, attempt 2)"; kept counts a row only
// when the journal took it.
void RowWriter::keep(const UploadRow& row, const std::string& why) {
    const std::string port = row.port.value_or("no port");
    outcome_.failures.push_back(why + " (the row of " + port + ", attempt " + std::to_string(row.attempt) + ")");
    try {
        journal_.kept(row);
        ++outcome_.kept;
    } catch (const std::exception& error) {
        outcome_.failures.push_back(std::string("the row of ") + port + " is lost: " + error.what());
    }
}

WriterOutcome RowWriter::finish(double seconds, double grace, const Cancel& cancel) {
    using Steady = std::chrono::steady_clock;
    constexpr auto look = std::chrono::milliseconds(20);
    auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    bool heard = false;
    {
        std::unique_lock lock(mutex_);
        // Wakes every 20 ms even without a notify, so a cancel request is seen promptly.
        while ((busy_ || !queue_.empty()) && Steady::now() < end) {
            if (!heard && cancelRequested(cancel)) {
                heard = true;
                // heard applies the grace once, and min never lets it extend the deadline: seconds
                // 30, cancel at 5 s, grace 2 gives an end at 7 s.
                end = std::min(end, Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                        std::chrono::duration<double>(grace)));
            }
            changed_.wait_for(lock, look);
        }
    }
    // Runs whether the work finished or time ran out; the rows left over are kept by stop.
    stop();
    const std::lock_guard lock(mutex_);
    return outcome_;
}

void RowWriter::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    requestCancel(stop_);
    changed_.notify_all();
    // The join comes before the queue is drained, so the thread can no longer pop a row while stop
    // keeps them.
    thread_.join();
    const std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        keep(queue_.front(), store_.name() + ": the row was not written: the store did not take it in time");
        queue_.pop_front();
    }
}

}  // namespace boardflash
