// The record of one run: the store it writes, what every row of the run
// shares (run id, station, operator, version), and a sink per upload attempt
// that notes the attempt in the journal when it starts and hands its row to
// the writer when it ends. Rows that earlier runs into the same store left
// behind are written first.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/journal.h"
#include "record/store.h"
#include "record/writer.h"
#include "serial/ports.h"
#include "station/runner.h"

namespace boardflash {

struct HistorySettings {
    std::string station;  // --station, or the host name
    Text operatorName;    // --operator
    Text label;           // --label: for every board whose plan line has none
    std::string toolVersion;
};

// What one attempt is about, besides its events.
struct AttemptFacts {
    int attempt = 1;
    Text port;
    Text label;  // the plan's, if any
    Text adapter;
    Text board;
    Text image;
    Text slot;       // with --watch
    Text usbSerial;  // with --watch: the adapter's serial number, where it has one
};

// How long the end of a run waits for the writer, and after Ctrl-C.
inline constexpr double finishSeconds = 10;
inline constexpr double finishGraceSeconds = 0.3;

// The rows of a run as they ended up.
struct HistoryOutcome {
    int kept = 0;                       // rows in `journal`, for the next run into the store
    std::string journal;                // the file that keeps them
    std::vector<std::string> failures;  // why, one line each
};

class History {
public:
    // Creates the run's journal beside the store's others and takes what
    // earlier runs left there. Throws HistoryError.
    History(std::unique_ptr<Store> store, HistorySettings settings);

    // Notes the attempt when its first event comes, and hands its row to
    // the writer when its End event comes; never waits on the store.
    Sink attemptSink(const AttemptFacts& facts);

    // Waits for the writer (finishSeconds at most, finishGraceSeconds once
    // `cancel` is requested) and says how the rows fared. Once only.
    HistoryOutcome finish(const Cancel& cancel);

    const Store& store() const { return *store_; }

    // --skip-flashed: when this adapter last passed with this image in the
    // store, as Store::passedAt asks it beside the writer.
    std::optional<std::string> passedAt(const std::string& usbSerial, const std::string& imageSha256,
                                        const Cancel& stop) {
        return store_->passedAt(usbSerial, imageSha256, stop);
    }

private:
    std::unique_ptr<Store> store_;
    HistorySettings settings_;
    std::string run_;
    std::atomic<int> attempts_{0};
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<RowWriter> writer_;
};

// The USB identity VID:PID[:SERIAL] of the adapter behind a port name, found
// among the ports present; nothing for a remote port or one the list does not
// know as a USB port.
Text adapterOf(const std::vector<PortInfo>& ports, const std::string& name);

// Every board's attempts written to the record, then handed on to `next`
// (the view); `adapters` in the boards' order.
BoardSink historyBoardSink(History& history, const std::vector<PlannedBoard>& boards,
                           const std::vector<Text>& adapters, BoardSink next);

}  // namespace boardflash
