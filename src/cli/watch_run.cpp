/*
 * Runs the --watch station until it stops. It first proves the image opens and opens the record,
 * then picks one view for standard output. It fills a WatchContext with the callbacks runWatch
 * calls (probe, record lookup, clocks, a sink per attempt) and hands it the plan. Each attempt's
 * events reach the view, and also the record and standard error when those are in use. At the end,
 * pending record rows are written before the summary is printed.
 */
#include "cli/watch_run.h"

#include <chrono>
#include <iostream>

#include "opening/open_port.h"
#include "os/file.h"
#include "os/console.h"
#include "record/row.h"
#include "report/diagnostics.h"
#include "report/failure_code.h"
#include "report/slot_view.h"
#include "transfer/probe.h"

namespace boardflash {

namespace {

// Seconds on the monotonic clock; only the difference between two readings means anything, as with
// start below.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The terminal's size, asked again only after it changed.
TerminalSizeNow knownTerminalSize() {
    watchTerminalSize();
    // The lambda is mutable, so `known` is kept across calls; terminalSize is asked again only
    // when terminalResized reports a change.
    return [known = TerminalSize{}]() mutable {
        if (terminalResized()) {
            known = terminalSize();
        }
        return known;
    };
}

}  // namespace

int runWatchMode(const WatchRun& run) {
    // An image that is not there would fail every board of the shift: refused before any slot is watched.
    try {
        ImageFile image = openImage(run.plan.image);
        closeImage(image);
    } catch (const FileError& error) {
        const std::string message = "cannot read the image " + run.plan.image + ": " + error.what();
        std::cerr << errorLine(message);
        if (run.json != nullptr) {
            // With --json the refusal also closes the stream, as an end object with usage fields.
            run.json->write("end", usageEndFields(message));
        }
        return 1;
    }
    std::unique_ptr<History> history;
    try {
        history = openHistory(run.history, run.json);
    } catch (const HistoryRefused&) {
        return 1;
    }
    const Cancel& cancel = interruptCancel();
    const double start = secondsNow();
    // One view for the whole run: the JSON stream wins over a terminal, and a terminal over plain
    // lines. The terminal view's clock counts from start.
    SlotView view = run.json != nullptr ? slotJsonView(*run.json, failureCause)
                    : outputIsTerminal()
                        ? slotTerminalView(std::cout, failureCause, knownTerminalSize(), [start] { return secondsNow() - start; })
                        : slotLineView(std::cout, failureCause);
    // The port list is read only when there is a record, where attemptSink uses it to name each
    // board's adapter.
    const std::vector<PortInfo> ports = history ? knownPorts() : std::vector<PortInfo>{};
    WatchContext context;
    context.cancel = cancel;
    context.openHotplug = openHotplug;
    context.uploadContext = [](Sink sink, const Cancel& upload) { return systemContext(upload, std::move(sink)); };
    // These lambdas capture cancel, run, history, ports and view by reference, so they rely on
    // runWatch returning before this function does.
    context.probe = [&cancel, &run](const std::string& port) {
        return loaderAnswers(systemContext(cancel, {}), port, run.plan.baud, run.plan.board);
    };
    context.runBefore = [&cancel](const std::string& command, const CommandEnvironment& environment, double timeout) {
        return runShellCommand(command, environment, timeout, cancel);
    };
    if (history) {
        // A record that cannot be asked costs the board a second flashing, never the station.
        context.flashedAt = [&history, &cancel](const std::string& usbSerial,
                                                const std::string& sha256) -> std::optional<std::string> {
            try {
                return history->passedAt(usbSerial, sha256, cancel);
            } catch (const HistoryError& error) {
                std::cerr << errorLine("history " + std::string(error.what()));
            } catch (const Interrupted&) {
                // The station stops: the upload that follows ends interrupted at once.
            }
            return std::nullopt;
        };
    }
    context.wallNow = [] { return isoUtc(std::chrono::system_clock::now()); };
    context.now = secondsNow;
    context.changed = view.changed;
    // Each attempt's sink is built up with bothSinks: first the view's own (or an empty Sink),
    // then the record's, then the verbose cause line.
    context.attemptSink = [&view, &history, &ports, &run](const SlotUpload& board) {
        Sink sink = view.attemptSink ? view.attemptSink(board) : Sink();
        if (history) {
            const AttemptFacts facts{board.attempt,
                                     board.port,
                                     std::nullopt,
                                     adapterOf(ports, board.port),
                                     run.plan.board,
                                     run.plan.image,
                                     board.slot,
                                     board.usbSerial.empty() ? Text() : Text(board.usbSerial)};
            sink = bothSinks(std::move(sink), history->attemptSink(facts));
        }
        if (run.verbose) {
            // The cause of each failed attempt on standard error, with the slot.
            sink = bothSinks(std::move(sink), [slot = board.slot](const Event& event) {
                const End* end = std::get_if<End>(&event);
                if (end != nullptr && end->failure) {
                    std::cerr << linePrefix << slot << ": " << failureCause(*end->failure) << '\n';
                }
            });
        }
        return sink;
    };
    const WatchResult result = runWatch(run.plan, context);
    view.finish();
    // The rows not written said (a history object with --json) before the summary.
    const bool written = finishHistory(history.get(), run.json);
    if (run.json != nullptr) {
        run.json->write("summary", watchSummaryFields(result));
    } else {
        std::cout << '\n' << watchSummary(result, failureCause);
        std::cout.flush();
    }
    // Exit 1 when any board failed, and also when the record's last rows could not be written,
    // even if every board passed.
    int status = result.failed == 0 ? 0 : 1;
    if (!written) {
        status = 1;
    }
    return status;
}

}  // namespace boardflash
