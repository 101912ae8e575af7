/*
 * Runs one upload across many boards. It builds the board list from the plan, refuses a report
 * path that would overwrite an input, and readies any fetched or checked images, then collects
 * every problem found before a port opens and reports them all at once. With --check it only
 * probes ports and prints a table. Otherwise it opens the history record and the optional live
 * page, picks a JSON, terminal or plain view, chains the sinks and runs the station before
 * printing the summary and writing the report. The fetched images stay alive until the function
 * returns.
 */
#include "cli/station_run.h"

#include <algorithm>
#include <iostream>

#include "os/cancel.h"
#include "os/console.h"
#include "os/heap.h"
#include "os/listen.h"
#include "os/socket.h"
#include "report/check_table.h"
#include "report/diagnostics.h"
#include "report/json_view.h"
#include "report/plain_view.h"
#include "report/summary.h"
#include "report/terminal_view.h"
#include "serve/live_page.h"
#include "station/check.h"
#include "station/runner.h"

namespace boardflash {

namespace {

// The problems found before any port opens, one error line each, with the
// plan's line where a board has one; the same text once.
std::vector<std::string> problemLines(const StationRun& run, const std::vector<PlannedBoard>& boards,
                                      const std::vector<Problem>& problems) {
    std::vector<std::string> lines;
    for (const Problem& problem : problems) {
        const int line = problem.board ? boards[*problem.board].line : 0;
        const std::string text =
            (run.boards.plan && line > 0 ? *run.boards.plan + ": line " + std::to_string(line) + ": " : "") +
            problem.text;
        // This linear search drops repeats of the full text but keeps the order in which lines
        // first appear.
        if (std::find(lines.begin(), lines.end(), text) == lines.end()) {
            lines.push_back(text);
        }
    }
    return lines;
}

// --check: the table of what would run, each board ready or what stands in
// its way (its first problem, else what opening its port said).
int checkBoards(const StationRun& run, const std::vector<PlannedBoard>& boards, const std::vector<Problem>& problems,
                bool runProblem) {
    std::vector<RunCheckRow> needs;
    // The record's own readiness becomes an extra row, and a problem there makes the exit status 1
    // even if every board is ready.
    if (std::optional<RunCheckRow> record = historyCheck(run.history, true)) {
        runProblem = runProblem || record->problem.has_value();
        needs.push_back(std::move(*record));
    }
    std::vector<bool> skip(boards.size(), false);
    std::vector<CheckRow> rows(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        rows[i].bytes = imageBytes(boards[i].image);
        // The speed falls back from the board's own to the run's and then to an empty string.
        rows[i].baud = boards[i].baud.value_or(run.boards.baud.value_or(""));
    }
    for (const Problem& problem : problems) {
        if (!problem.board) {
            continue;
        }
        CheckRow& row = rows[*problem.board];
        // Only a board's first problem reaches its table row.
        if (!row.problem) {
            row.problem = problem.text;
        }
        // A name or speed the opening would refuse as it is: nothing to probe.
        if (problem.concern == Concern::portName || problem.concern == Concern::speed) {
            // Skipped boards are never opened by probePorts, which returns one optional failure
            // per board, index-aligned with boards.
            skip[*problem.board] = true;
        }
    }
    const Cancel& cancel = interruptCancel();
    const UploadContext system = systemContext(cancel, {});
    const std::vector<std::optional<Failure>> opened =
        probePorts(boards, run.boards.baud, skip, system.openPort, run.jobs, system.clock);
    std::vector<BoardResult> results(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (opened[i]) {
            results[i].failure = opened[i];
            // What opening the port said shows only when the plan gave no problem for that board.
            if (!rows[i].problem) {
                rows[i].problem = failureCause(*opened[i]);
            }
        }
    }
    std::cout << checkTable(boards, rows, needs) << checkClosingLine(rows);
    std::cout.flush();
    if (run.verbose) {
        std::cerr << causeLines(boards, results);
    }
    const bool allReady = std::none_of(rows.begin(), rows.end(), [](const CheckRow& row) { return row.problem; });
    // The status is 0 only if every row is ready, there is no run-wide problem and no interrupt
    // came during probing.
    return allReady && !runProblem && !cancelRequested(cancel) ? 0 : 1;
}

// Whether any board's image is fetched or proven, rather than a path taken as it stands.
bool boardsNeedSources(const StationRun& run, const std::vector<PlannedBoard>& boards) {
    return std::any_of(boards.begin(), boards.end(), [&run](const PlannedBoard& board) {
        // An empty image path, a stated checksum or an image that needs a source each means
        // fetching or proving.
        return board.image.empty() || board.sha256 || imageNeedsSource(run.image, board.image);
    });
}

// The terminal's size, asked again only after it changed.
TerminalSizeNow watchedTerminalSize() {
    watchTerminalSize();
    // known starts as a default TerminalSize and is replaced only when terminalResized reports a
    // change, so most calls query nothing.
    return [known = TerminalSize{}]() mutable {
        if (terminalResized()) {
            known = terminalSize();
        }
        return known;
    };
}

// What a report must never overwrite: the plan, the record's file and every image.
std::vector<std::string> protectedFiles(const StationRun& run, const std::vector<PlannedBoard>& boards) {
    std::vector<std::string> files;
    if (run.boards.plan) {
        files.push_back(*run.boards.plan);
    }
    if (run.history.dest) {
        // A SQLite record and the journal files beside it; a server's URL names no file here.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            files.push_back(*run.history.dest + suffix);
        }
    }
    for (const PlannedBoard& board : boards) {
        files.push_back(board.image);
    }
    return files;
}

}  // namespace

int runManyBoards(const StationRun& run) {
    std::vector<PlannedBoard> boards;
    std::vector<std::shared_ptr<TempFile>> images;  // the fetched images, kept until the boards are done
    try {
        boards = stationBoards(run.boards, presentPorts, [](const std::string& host, std::uint16_t port) {
            return hostAddresses(host, port, interruptCancel());
        });
        if (run.report) {
            // The check runs after the boards are known, so every image path is protected.
            refuseReportTarget(*run.report, protectedFiles(run, boards));
        }
        if (run.history.label && boards.size() > 1) {
            throw PlanError(0, "--label is one board's serial number, and this run has " +
                                   std::to_string(boards.size()) +
                                   " boards: give each its own in the plan's label column");
        }
        if (boardsNeedSources(run, boards)) {
            try {
                images = readyBoardImages(boards, run.image, runFetchSettings(run.image, run.json, std::cerr));
            } catch (const PlanError&) {
                throw;
            } catch (...) {
                // Before any port opens: the one failure, with its hints, and nothing flashed.
                const Failure failure = failureOf(std::current_exception());
                // stdout is flushed before writing to stderr so that the two streams keep their
                // order on a shared terminal.
                std::cout.flush();
                std::cerr << renderFailure(failureWords(failure), linePrefix);
                if (run.json != nullptr) {
                    run.json->write("end", failedEndFields(failure));
                }
                return 1;
            }
        }
    } catch (const PlanError& error) {
        std::cout.flush();
        // The plan's name is prefixed only to errors that carry a plan line.
        const bool inPlan = run.boards.plan && error.line > 0;
        const std::string message = (inPlan ? *run.boards.plan + ": " : "") + error.what();
        std::cerr << errorLine(message);
        if (run.json != nullptr) {
            run.json->write("end", usageEndFields(message));
        }
        return 1;
    }
    // Everything that can be found wrong before any port opens, all at once.
    const std::vector<Problem> problems = runProblems(boards, run.boards.baud, run.report);
    const std::vector<std::string> lines = problemLines(run, boards, problems);
    for (const std::string& line : lines) {
        std::cerr << errorLine(line);
    }
    if (run.check) {
        // A problem with no board is run-wide, so it fails --check without marking any row.
        const bool runProblem = std::any_of(problems.begin(), problems.end(),
                                            [](const Problem& problem) { return !problem.board; });
        return checkBoards(run, boards, problems, runProblem);
    }
    std::unique_ptr<History> history;
    try {
        // The record is opened before problems stop the run, so a refused record also ends with
        // status 1, and no message is written at this level.
        history = openHistory(run.history, run.json);
    } catch (const HistoryRefused&) {
        return 1;
    }
    if (!lines.empty()) {
        if (run.json != nullptr) {
            std::string message;
            for (const std::string& line : lines) {
                // For the JSON end event, the lines are joined with "; ", for example "a; b".
                message += (message.empty() ? "" : "; ") + line;
            }
            run.json->write("end", usageEndFields(message));
        }
        return 1;
    }
    std::unique_ptr<LivePage> live;
    if (run.live.address) {
        try {
            // A listen failure ends the run before any port opens.
            live = std::make_unique<LivePage>(*run.live.address, LiveFacts{boards, run.live.elapsed, run.live.yield});
        } catch (const ListenError& error) {
            const std::string message = "cannot serve the live page on " +
                                        authority(run.live.address->host, run.live.address->port) + ": " + error.what();
            std::cerr << errorLine(message);
            if (run.json != nullptr) {
                run.json->write("end", runEndFields("serve_error", message));
            }
            return 1;
        }
        std::cerr << "boardflash: live page at " << live->url() << '\n';
        std::cerr.flush();
    }
    // JSON output takes precedence, then a terminal view that redraws to the watched size, then
    // plain text.
    const View view = run.json != nullptr ? jsonView(*run.json, boards)
                      : outputIsTerminal() ? terminalView(std::cout, boards, failureCause, watchedTerminalSize())
                                           : plainView(std::cout, boards, failureCause);
    const Cancel& cancel = interruptCancel();
    const StationContext context{
        [&cancel](std::size_t, Sink sink) { return systemContext(cancel, std::move(sink)); },
        cancel,
        run.retries,
        run.boards.baud,
        run.jobs,
        view.queued,
        {},
    };
    // The history sink, when present, wraps the live sink, which in turn wraps the view's, so each
    // board event passes through all of them.
    BoardSink sink = live ? live->sink(view.sink) : view.sink;
    if (history) {
        const std::vector<PortInfo> present = knownPorts();
        std::vector<Text> adapters;
        for (const PlannedBoard& board : boards) {
            adapters.push_back(adapterOf(present, board.port));
        }
        // adapters is index-aligned with boards, and each entry is looked up from the ports
        // present at this moment.
        sink = historyBoardSink(*history, boards, adapters, std::move(sink));
    }
    shareHeapArenas();
    const std::vector<BoardResult> results = runStation(boards, context, sink);
    // The view is closed before the summary so that the summary prints after the last board line.
    view.finish();
    if (live) {
        live->finish(results);
    }
    int done = 0;
    for (const BoardResult& result : results) {
        done += result.success ? 1 : 0;
    }
    // Before the summary, which stays the stream's last object.
    const bool recorded = finishHistory(history.get(), run.json);
    if (run.json != nullptr) {
        run.json->write("summary", summaryFields(results));
    } else {
        std::cout << '\n' << summaryTable(boards, results, failureCause) << closingLine(results);
        std::cout.flush();
    }
    // The status is 0 only when every board succeeded, and a failed record or report turns it to 1
    // afterwards.
    int status = done == static_cast<int>(results.size()) ? 0 : 1;
    if (!recorded) {
        status = 1;
    }
    if (run.verbose) {
        std::cerr << causeLines(boards, results);
    }
    if (run.report) {
        try {
            // The report is written last, after the summary. A write error is printed but leaves
            // the summary and the record as they are.
            writeReportFile(*run.report, reportCsv(boards, results, failureCause, resultCode));
        } catch (const std::exception& error) {
            std::cerr << errorLine(error.what());
            status = 1;
        }
    }
    return status;
}

}  // namespace boardflash
