// The live page's server: one thread that answers the page, /state.json,
// /yield.json and /events (Server-Sent Events carrying the objects of the
// --json stream, a snapshot first). Read-only: nothing a browser sends
// changes anything. Bounded: a client that does not read is dropped once its
// buffer is full, never waited for, so no upload slows for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serve/address.h"
#include "station/plan.h"

namespace boardflash {

// The record's figures as one JSON object (the text /yield.json answers);
// handed in by the command line when it has a record. Called on the serving
// thread, so it should answer quickly (from a cache, say).
using YieldSource = std::function<std::string()>;

struct ServeLimits {
    std::size_t streams = 16;          // /events at once; a 503 beyond
    std::size_t connections = 64;      // connections of any kind at once
    std::size_t buffer = 1 << 20;      // bytes waiting for one client; beyond, it is dropped
    double heartbeat = 5;              // seconds between comments on a quiet stream
    double requestBound = 5;           // seconds for a request's head to arrive
    double closingBound = 0.25;        // seconds what is queued may take to leave at the end
};

struct LiveFacts {
    std::vector<PlannedBoard> boards;  // the tiles, in order; empty for the record's page alone
    std::function<double()> elapsed;   // seconds since the program started, as the stream's time
    YieldSource yield;                 // empty: /yield.json is not found
};

class LiveServer {
public:
    // Listens at once (throws ListenError when it cannot), then serves on a
    // thread of its own until the object goes.
    LiveServer(const ServeAddress& address, LiveFacts facts, ServeLimits limits = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // The port served (the one the system chose for port 0).
    std::uint16_t port() const;

    // One object of the --json stream, as one line: kept for the snapshot and
    // sent to every client of /events. From any thread.
    void publish(const std::string& line);

    // A stream whose every whole line, once flushed, is published.
    std::ostream& lines();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace boardflash
