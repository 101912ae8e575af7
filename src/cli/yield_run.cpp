/*
 * Counts the flash record for --yield and for live pages. queryOf turns the option text into a
 * YieldQuery, and recordYield opens the store for reading and tallies each attempt in the window.
 * runYield prints the result as a table or one JSON line and may also write a CSV. yieldSource
 * puts the same count behind a shared cache for /yield.json. serveRecordPage proves the record can
 * be read, then serves its page until Ctrl-C.
 */
#include "cli/yield_run.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

#include "cli/help.h"
#include "os/clock.h"
#include "os/listen.h"
#include "serve/server.h"
#include "record/store.h"
#include "report/diagnostics.h"
#include "report/yield_table.h"
#include "station/boards.h"
#include "transfer/failure.h"

namespace boardflash {

namespace {

// Thrown by queryOf and timeOption with the text to show; runYield turns it into a usage error and
// status 1.
struct YieldUsage {
    std::string message;
};

// Milliseconds since the epoch on the wall clock, the unit of since, until and the 12-hour window
// below.
UtcMillis nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Absent text gives no bound; text that parseTime cannot read throws YieldUsage naming the option.
std::optional<UtcMillis> timeOption(const std::optional<std::string>& text, const char* option, UtcMillis now) {
    if (!text) {
        return std::nullopt;
    }
    const std::optional<UtcMillis> when = parseTime(*text, now);
    if (!when) {
        throw YieldUsage{std::string(option) + " " + *text +
                         ": give an ISO 8601 date or time (2026-12-16, 2026-12-16T15:30, UTC unless a zone follows) "
                         "or a span back from now (30m, 8h, 7d, 2w)"};
    }
    return when;
}

YieldQuery queryOf(const YieldOptions& options) {
    YieldQuery query;
    if (options.by) {
        const std::optional<Grouping> by = groupingNamed(*options.by);
        if (!by) {
            throw YieldUsage{"--by " + *options.by + ": give hour, day, station, operator, image or code"};
        }
        query.by = *by;
    }
    // The clock is read once for both options, so --since 8h and --until 1h measure back from the
    // same instant.
    const UtcMillis now = nowMillis();
    query.since = timeOption(options.since, "--since", now);
    query.until = timeOption(options.until, "--until", now);
    return query;
}

}  // namespace

YieldReport recordYield(const std::string& dest, const YieldQuery& query, const Cancel& cancel) {
    OpenSettings settings;
    settings.reading = true;
    settings.cancel = cancel;
    const std::unique_ptr<Store> store = openStore(dest, settings);
    // YieldTally groups by query.by; each attempt readAttempts passes is added, and the window is
    // stamped on the report afterwards.
    YieldTally tally(query.by);
    store->readAttempts({query.since, query.until}, [&tally](const YieldAttempt& attempt) { tally.add(attempt); },
                        cancel);
    YieldReport report = tally.report();
    report.since = query.since;
    report.until = query.until;
    return report;
}

std::string yieldJsonText(const std::string& dest, const YieldQuery& query, const Cancel& cancel) {
    return yieldJson(recordYield(dest, query, cancel)).dump();
}

std::function<std::string()> yieldSource(const std::string& dest) {
    struct Cache {
        std::mutex mutex;
        double counted = -1e9;  // when, on the monotonic clock
        std::string text;
    };
    // The cache is held by a shared_ptr, so every copy of the returned function shares one count
    // and one mutex. counted starts far in the past, so the first call always counts.
    auto cache = std::make_shared<Cache>();
    return [dest, cache] {
        const std::lock_guard lock(cache->mutex);
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        // The count is made again only when 5 s have passed since the last one. A failed count's
        // error text is also kept for those 5 s.
        if (now - cache->counted >= 5) {
            try {
                // The window starts 12 h back, 12 * 3600 * 1000 = 43,200,000 ms before now, with
                // no end.
                cache->text = yieldJsonText(dest, YieldQuery{Grouping::hour, nowMillis() - 12 * 3600 * 1000, {}},
                                            interruptCancel());
            } catch (const std::exception& error) {
                cache->text = nlohmann::json{{"error", error.what()}}.dump();  // the store's name comes masked
            }
            cache->counted = now;
        }
        return cache->text;
    };
}

int serveRecordPage(const std::string& dest, const ServeAddress& address, const std::function<double()>& elapsed) {
    try {
        // The record read before the page is served, over a window that holds nothing yet: a DEST
        // that cannot be read is said now, not on the page.
        recordYield(dest, YieldQuery{Grouping::none, nowMillis(), {}}, interruptCancel());
    } catch (const HistoryError& error) {
        std::cerr << errorLine("history " + std::string(error.what()));
        return 1;
    } catch (const Interrupted&) {
        return 1;
    }
    std::unique_ptr<LiveServer> server;
    try {
        server = std::make_unique<LiveServer>(address, LiveFacts{{}, elapsed, yieldSource(dest)});
    } catch (const ListenError& error) {
        std::cerr << errorLine("cannot serve the record's page on " + authority(address.host, address.port) + ": " +
                               error.what());
        return 1;
    }
    // The port printed is the one the server reports, not the one in the address.
    std::cerr << "boardflash: the record's page at http://" << authority(address.host, server->port())
              << "/ until Ctrl-C\n";
    std::cerr.flush();
    const Clock clock = systemClock(interruptCancel());
    try {
        // Sleeps an hour at a time; only Interrupted from the clock leaves the loop.
        for (;;) {
            clock.sleep(3600);
        }
    } catch (const Interrupted&) {
        return 1;  // ended by Ctrl-C, as every run that is interrupted
    }
}

int runYield(const YieldOptions& options, const JsonStream* json) {
    // Every failure goes through said. Standard output is flushed first, so what was already
    // printed comes before the error line; with --json an end object follows.
    const auto said = [json](const std::string& message, const Json& end) {
        std::cout.flush();
        std::cerr << errorLine(message);
        if (json != nullptr) {
            json->write("end", end);
        }
        return 1;
    };
    YieldQuery query;
    try {
        query = queryOf(options);
        if (options.report) {
            // A SQLite record and the journal files beside it are never overwritten by the report.
            refuseReportTarget(*options.report, {options.dest, options.dest + "-wal", options.dest + "-shm"});
        }
    } catch (const YieldUsage& usage) {
        return said(usage.message, usageEndFields(usage.message));
    } catch (const PlanError& error) {
        return said(std::string("--report ") + error.what(), usageEndFields(std::string("--report ") + error.what()));
    }
    YieldReport report;
    try {
        report = recordYield(options.dest, query, interruptCancel());
    } catch (const HistoryError& error) {
        const std::string message = "history " + std::string(error.what());
        return said(message, runEndFields("history_error", message));
    } catch (const Interrupted&) {
        const std::string message = "history: interrupted while reading the record";
        // An interruption is reported as a failed end, built from the exception in flight.
        return said(message, failedEndFields(failureOf(std::current_exception())));
    }
    if (json != nullptr) {
        std::cout << yieldJson(report).dump() << '\n';
    } else {
        std::cout << yieldTable(report);
    }
    if (options.report) {
        try {
            // The CSV is written after the figures are printed, so a report that cannot be written
            // leaves that output in place and still returns 1.
            writeReportFile(*options.report, yieldCsv(report));
        } catch (const std::exception& error) {
            std::cout.flush();
            std::cerr << errorLine(error.what());
            return 1;
        }
    }
    return 0;
}

}  // namespace boardflash
