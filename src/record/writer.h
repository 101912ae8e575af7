// The record's one writer: rows queue here and a thread of its own writes
// them, so that no upload ever waits on the store. A row the store does not
// take is kept in the journal at once; at the end the run waits for the
// writer a bounded time, then stops the store's call under way and keeps
// every row not written.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/cancel.h"
#include "record/journal.h"
#include "record/store.h"

namespace boardflash {

// How the rows of a run fared.
struct WriterOutcome {
    int kept = 0;                       // rows left in the journal for the next run
    std::vector<std::string> failures;  // why, one line each, in the order it happened
};

class RowWriter {
public:
    RowWriter(Store& store, Journal& journal);
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;
    ~RowWriter();

    // Never waits on the store.
    void add(UploadRow row);

    // Waits until every row is written or kept, at most `seconds`, or
    // `grace` seconds once `cancel` is requested; then stops the writer and
    // keeps what is left. Once only.
    WriterOutcome finish(double seconds, double grace, const Cancel& cancel);

private:
    void loop();
    void stop();  // the store's call ended, the thread joined, the queue kept
    void keep(const UploadRow& row, const std::string& why);  // with mutex_ held

    Store& store_;
    Journal& journal_;
    Cancel stop_ = makeCancel();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<UploadRow> queue_;
    bool busy_ = false;
    bool closing_ = false;
    WriterOutcome outcome_;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace boardflash
