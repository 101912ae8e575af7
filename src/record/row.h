// One upload attempt as a row of the record: plain values, built from the
// attempt's events and what the run knows beside them (station, operator,
// label, the port's adapter).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transfer/events.h"

namespace boardflash {

using WallTime = std::chrono::system_clock::time_point;

// Every column of the uploads table; an absent value is stored as null.
struct UploadRow {
    std::string attemptId;  // this attempt's own, unique in every store
    std::string run;      // the same for every row of one program run
    int attempt = 1;      // 1 for the first
    std::string started;  // UTC, ISO 8601 with milliseconds: 2026-12-16T15:52:35.123Z
    std::string finished;
    double seconds = 0;   // from the opening of the port, as the report counts them
    std::string station;
    Text operatorName;
    Text label;           // the board's serial number as the operator scanned it
    Text port;            // as given
    Text adapter;         // the port's USB identity VID:PID[:SERIAL], where known
    Text board;
    Text image;           // the path, made absolute; a web address as given
    std::optional<std::uint64_t> imageBytes;  // null when the image could not be sized
    Text imageSha256;
    std::uint64_t bytes = 0;  // as the report counts them
    bool success = false;
    Text code;            // the --json stream's error code; null on success
    Text message;         // the -v error line's text; null on success
    std::string toolVersion;
    Text slot;            // with --watch: the place the board was flashed in
    Text usbSerial;       // with --watch: the USB serial number of the port's adapter, where it has one
    Text imageSource;     // the web address the image was fetched from; null for a file
};

// What a row holds besides the attempt's events.
struct RowContext {
    std::string attemptId;
    std::string run;
    int attempt = 1;
    std::string station;
    Text operatorName;
    Text label;
    Text port;
    Text adapter;
    Text board;
    Text image;
    std::string toolVersion;
    Text slot;
    Text usbSerial;
};

// The events of one attempt turned into its row: started at the first event,
// finished at End. `code` and `message` put a failure into words.
class RowBuilder {
public:
    explicit RowBuilder(RowContext context);
    // Takes one event at `now`; returns true once End has come and the row is whole.
    bool take(const Event& event, WallTime now);
    // Whether an event has come: the row's started is set.
    bool started() const { return started_; }
    const UploadRow& row() const { return row_; }

private:
    UploadRow row_;
    bool started_ = false;
};

// UTC as ISO 8601 with milliseconds and a Z.
std::string isoUtc(WallTime when);

// A new run's id: 32 lower-case hex digits, drawn at random.
std::string newRunId();

// The row of an attempt whose program ended before the attempt did (killed,
// say): what was known when it started, result fail, code "abandoned".
UploadRow abandonedRow(UploadRow started);

}  // namespace boardflash
