// The record of one run: the store it writes, what every row of the run
// shares (run id, station, operator, version), and a sink per upload attempt
// that writes the attempt's row when it ends, on the attempt's own thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "record/store.h"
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

class History {
public:
    History(std::unique_ptr<Store> store, HistorySettings settings);

    // Writes the attempt's row when its End event comes. A row not written
    // is kept among failures(); the upload goes on.
    Sink attemptSink(const AttemptFacts& facts);

    // Why rows were not written, one line each, in the order it happened.
    std::vector<std::string> failures() const;

    const Store& store() const { return *store_; }

private:
    std::unique_ptr<Store> store_;
    HistorySettings settings_;
    std::string run_;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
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
