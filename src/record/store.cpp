/*
 * Pieces that both backends share. It fixes the uploads table's column order and a row's values in
 * that same order. It builds the INSERT and "last passed" SQL with each backend's own placeholder
 * mark. It also gives a bounded wait for the connection's mutex, flattening of library messages,
 * and openStore, which reads the destination and chooses the PostgreSQL or SQLite backend.
 */
#include "record/store.h"

#include <algorithm>

#include "os/clock.h"
#include "record/destination.h"

namespace boardflash {

// The order is binding: rowValues returns its values in exactly this order, and insertStatement
// numbers the placeholders by it. A new column must be added to both, and needs an upgrade too.
const std::vector<std::string> rowColumns{
    "run",   "attempt", "started", "finished",    "seconds",      "station", "operator",
    "label", "port",    "adapter", "board",       "image",        "image_bytes",
    "image_sha256", "bytes", "result", "code", "message", "tool_version", "attempt_id", "slot", "usb_serial",
    "image_source",
};

namespace {

// A null Text becomes monostate, which the writer binds as NULL.
Value text(const Text& value) {
    return value ? Value(*value) : Value();
}

}  // namespace

std::vector<Value> rowValues(const UploadRow& row) {
    return {
        row.run,
        std::int64_t{row.attempt},
        row.started,
        row.finished,
        row.seconds,
        row.station,
        text(row.operatorName),
        text(row.label),
        text(row.port),
        text(row.adapter),
        text(row.board),
        text(row.image),
        row.imageBytes ? Value(static_cast<std::int64_t>(*row.imageBytes)) : Value(),
        text(row.imageSha256),
        static_cast<std::int64_t>(row.bytes),
        std::string(row.success ? "success" : "fail"),
        text(row.code),
        text(row.message),
        row.toolVersion,
        row.attemptId,
        text(row.slot),
        text(row.usbSerial),
        text(row.imageSource),
    };
}

// Mark "?" gives "VALUES (?1, ?2, …, ?23)" for the 23 columns. ON CONFLICT DO NOTHING skips a row
// whose attempt_id is already stored.
std::string insertStatement(const std::string& mark) {
    std::string columns;
    std::string marks;
    for (std::size_t i = 0; i < rowColumns.size(); ++i) {
        columns += (i ? ", " : "") + rowColumns[i];
        marks += (i ? ", " : "") + mark + std::to_string(i + 1);
    }
    return "INSERT INTO uploads (" + columns + ") VALUES (" + marks + ") ON CONFLICT DO NOTHING";
}

// finished is spliced in as text, so a backend can pass an expression in its own dialect. The
// newest successful row for that serial and SHA-256 wins.
std::string passedAtStatement(const std::string& mark, const std::string& finished) {
    return "SELECT " + finished + " FROM uploads WHERE usb_serial = " + mark + "1 AND image_sha256 = " + mark +
           "2 AND result = 'success' ORDER BY finished DESC LIMIT 1";
}

// An uncontended lock returns at once, without making a clock. Otherwise it tries every 5 ms until
// the deadline, and clock.sleep is where a requested stop is heard.
std::unique_lock<std::mutex> takeTurn(std::mutex& turn, const Cancel& stop, double seconds,
                                      const std::string& storeName) {
    std::unique_lock lock(turn, std::try_to_lock);
    if (lock.owns_lock()) {
        return lock;
    }
    constexpr double look = 0.005;
    const Clock clock = systemClock(stop);
    const double deadline = clock.now() + seconds;
    while (!lock.try_lock()) {
        // With seconds 10, the message ends "did not end within 10 s".
        if (clock.now() >= deadline) {
            throw HistoryError(storeName, "busy: its call under way did not end within " +
                                              std::to_string(static_cast<int>(seconds)) + " s");
        }
        clock.sleep(look);
    }
    return lock;
}

// "a\r\nb\t" gives "a b": a run of breaks becomes one space, breaks at the start give none, and
// trailing spaces are trimmed.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::unique_ptr<Store> openStore(const std::string& dest, const OpenSettings& settings) {
    Destination destination;
    try {
        destination = readDestination(dest);
    } catch (const DestinationError& error) {
        throw HistoryError(error.shown, error.what);
    }
    // Every kind other than postgres goes to the SQLite backend.
    return destination.kind == StoreKind::postgres ? openPostgresStore(destination.target, settings)
                                                   : openSqliteStore(destination.target, settings);
}

}  // namespace boardflash
