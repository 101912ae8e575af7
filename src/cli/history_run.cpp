/*
 * Runs the --history record for one run: it opens the store before any port opens and lets Ctrl-C
 * cancel that wait. It checks the store for --check, creates or upgrades the schema for
 * --init-history, and reports rows that were not written once the run ends. Each failure to use
 * the store is written on standard error and, with --json, as an end object. It then leaves by
 * throwing HistoryRefused, which the caller catches only to set exit status 1.
 */
#include "cli/history_run.h"

#include <iostream>

#include "cli/help.h"
#include "os/host.h"
#include "report/diagnostics.h"
#include "transfer/failure.h"

namespace boardflash {

namespace {

// Standard output is flushed before the error line so the report and the error appear in the order
// they happened. [[noreturn]] lets the catch blocks below end without a return value.
[[noreturn]] void refused(const HistoryError& error, const JsonStream* json) {
    const std::string message = "history " + std::string(error.what());
    std::cout.flush();
    std::cerr << errorLine(message);
    if (json != nullptr) {
        json->write("end", runEndFields("history_error", message));
    }
    throw HistoryRefused{};
}

// An empty --operator or --label is treated as not given, so the row gets no value rather than an
// empty one.
Text givenText(const std::optional<std::string>& text) {
    return text && !text->empty() ? Text(*text) : Text();
}

}  // namespace

// Returns null without --history, so every later use must check the pointer.
std::unique_ptr<History> openHistory(const HistoryOptions& options, const JsonStream* json) {
    if (!options.dest) {
        return nullptr;
    }
    try {
        // The station defaults to the host name when --station is absent or empty. The row also
        // records the program's own version number.
        HistorySettings settings{options.station && !options.station->empty() ? *options.station : hostName(),
                                 givenText(options.operatorName), givenText(options.label), versionNumber()};
        OpenSettings opening;
        opening.cancel = interruptCancel();
        return std::make_unique<History>(openStore(*options.dest, opening), std::move(settings));
    } catch (const Interrupted& interrupted) {
        // Ctrl-C while the store was being opened: the run ends as any interrupted run does.
        std::cout.flush();
        std::cerr << errorLine("history: " + std::string(interrupted.what()) + " while opening the record");
        if (json != nullptr) {
            // An interrupted open ends the stream with the interruption's own failure code, not
            // history_error.
            json->write("end", failedEndFields(failureOf(std::current_exception())));
        }
        throw HistoryRefused{};
    } catch (const HistoryError& error) {
        refused(error, json);
    }
}

// Unlike openHistory, this function turns a HistoryError into a table row instead of throwing. On
// success the row's cause is empty, and that empty cause is what marks the record as usable.
std::optional<RunCheckRow> historyCheck(const HistoryOptions& options, bool thorough) {
    if (!options.dest) {
        return std::nullopt;
    }
    try {
        return RunCheckRow{"history", openStore(*options.dest, OpenSettings{false, thorough, true, interruptCancel()})->name(), {}};
    } catch (const HistoryError& error) {
        return RunCheckRow{"history", error.store, error.cause};
    }
}

bool initHistory(const std::string& dest, const JsonStream* json) {
    try {
        const std::unique_ptr<Store> store = openStore(dest, OpenSettings{true, false, false, interruptCancel()});
        const std::string line = "the record " + store->name() + " is ready: its schema is version " +
                                 std::to_string(schemaVersion);
        if (json != nullptr) {
            json->write("end", Json{{"result", "success"}, {"bytes", 0}, {"seconds", 0.0}, {"image_sha256", nullptr}});
            // With --json the readiness line goes to standard error, so standard output holds JSON
            // objects only.
            std::cerr << "boardflash: " << line << '\n';
        } else {
            std::cout << "boardflash: " << line << '\n';
        }
        return true;
    } catch (const HistoryError& error) {
        refused(error, json);
    }
}

std::vector<PortInfo> knownPorts() {
    try {
        return presentPorts();
    } catch (const std::exception&) {
        // Any exception gives an empty list, so adapterOf finds no adapter and the row simply has
        // none.
        return {};  // no port list on this system: the adapters stay unknown
    }
}

bool finishHistory(History* history, const JsonStream* json) {
    if (history == nullptr) {
        return true;
    }
    // The store's name and the journal path come from the outcome.
    const HistoryOutcome outcome = history->finish(interruptCancel());
    std::cout.flush();
    for (const std::string& failure : outcome.failures) {
        std::cerr << errorLine("history " + failure);
    }
    if (outcome.kept > 0) {
        // For example, kept = 1 gives "1 row not written, kept in ..." and kept = 3 gives "3 rows
        // ...".
        const std::string message = "history " + history->store().name() + ": " + std::to_string(outcome.kept) +
                                    (outcome.kept == 1 ? " row" : " rows") + " not written, kept in " +
                                    outcome.journal + ": the next run into this record writes them first";
        std::cerr << errorLine(message);
        if (json != nullptr) {
            json->write("history", Json{{"code", "history_error"},
                                        {"message", message},
                                        {"rows", outcome.kept},
                                        {"kept_in", outcome.journal}});
        }
    }
    // Returns true only if every row was written; a single failure line or a single kept row
    // returns false.
    return outcome.failures.empty() && outcome.kept == 0;
}

}  // namespace boardflash
