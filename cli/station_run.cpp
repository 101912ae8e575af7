/*
 * Runs uploads on several boards at once. It plans the boards, picks a live terminal view or a
 * plain one depending on whether standard output is a terminal, runs the station with one shared
 * cancel, then prints a summary table and a closing line. With -v it adds each failed board's full
 * cause to standard error, and it can write a CSV report. The status is 1 when planning fails,
 * when any board fails or when the report cannot be written.
 */
#include "cli/station_run.h"

#include <iostream>
#include <sstream>

#include "cli/diagnostics.h"
#include "os/cancel.h"
#include "os/console.h"
#include "station/plain_view.h"
#include "station/runner.h"
#include "station/summary.h"
#include "station/terminal_view.h"

namespace boardflash {

namespace {

const std::string errorPrefix = "boardflash: error: ";

// The -v line without its prefix and line end: the cause as the table shows it.
std::string describe(const Failure& failure) {
    std::string line = renderFailure(failure, {});
    // Strips the error prefix and the trailing line ends: "boardflash: error: sync: timed out\n"
    // gives "sync: timed out".
    if (line.starts_with(errorPrefix)) {
        line.erase(0, errorPrefix.size());
    }
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// Each board's -v lines after the table, with its port after "boardflash: ".
void tellCauses(const std::vector<PlannedBoard>& boards, const std::vector<BoardResult>& results, std::ostream& err) {
    // results are read by the index into boards, so the two lists must line up one to one.
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (results[i].success || !results[i].failure) {
            continue;
        }
        std::istringstream lines(renderFailure(*results[i].failure, failureHints(*results[i].failure)));
        for (std::string line; std::getline(lines, line);) {
            // Every rendered line starts with "boardflash: ", which is cut off and replaced by the
            // same prefix followed by the board's port.
            err << "boardflash: " << boards[i].port << ": " << line.substr(std::string("boardflash: ").size())
                << '\n';
        }
    }
}

}  // namespace

int runManyBoards(const StationRun& run) {
    std::vector<PlannedBoard> boards;
    try {
        boards = stationBoards(run.boards, presentPorts);
    } catch (const PlanError& error) {
        // Standard output is flushed so that anything already written there appears before the
        // error.
        std::cout.flush();
        // A positive line number means the error lies in the plan file, so the file's path is
        // named.
        const bool inPlan = run.boards.plan && error.line > 0;
        std::cerr << errorPrefix << (inPlan ? *run.boards.plan + ": " : "") << error.what() << '\n';
        return 1;
    }
    const View view = outputIsTerminal() ? terminalView(std::cout, boards, describe, terminalColumns())
                                         : plainView(std::cout, boards, describe);
    const Cancel& cancel = interruptCancel();
    // Every board's context shares the one interrupt cancel; the board index is ignored.
    const StationContext context{
        [&cancel](std::size_t, Sink sink) { return systemContext(cancel, std::move(sink)); },
        cancel,
        run.retries,
        run.boards.baud,
    };
    const std::vector<BoardResult> results = runStation(boards, context, view.sink);
    view.finish();
    std::cout << '\n' << summaryTable(boards, results, describe) << closingLine(results);
    std::cout.flush();
    int status = 0;
    // Any failed board makes the status 1.
    for (const BoardResult& result : results) {
        status = result.success ? status : 1;
    }
    if (run.verbose) {
        tellCauses(boards, results, std::cerr);
    }
    if (run.report) {
        try {
            writeReportFile(*run.report, reportCsv(boards, results, describe));
        } catch (const std::exception& error) {
            std::cerr << errorPrefix << error.what() << '\n';
            // The table is already printed by now, but a report that cannot be written still fails
            // the run.
            status = 1;
        }
    }
    return status;
}

}  // namespace boardflash
